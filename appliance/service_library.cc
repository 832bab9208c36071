// The service, service-configuration and display-name-string operations
// over the registry and the live state.
#include <stdio.h>
#include <string.h>

#include "faults.h"
#include "last_error.h"
#include "qlib_service.h"
#include "registry.h"
#include "service_state.h"
#include "string_list.h"
#include "text_field.h"

namespace {

// The registry's entry for `id`, or null with the error recorded at the
// caller's line.
const appliance::ServiceDefinition* FindService(
    const char* id, std::shared_ptr<const appliance::Registry>* registry, const char* file,
    int line) {
  if (id == nullptr) {
    appliance::RecordError(appliance::kErrBadArgument, file, line);
    return nullptr;
  }
  int error = 0;
  *registry = appliance::LoadRegistry(&error);
  if (*registry == nullptr) {
    appliance::RecordError(error, file, line);
    return nullptr;
  }
  const appliance::ServiceDefinition* service = (*registry)->Find(id);
  if (service == nullptr) appliance::RecordError(appliance::kErrNotFound, file, line);
  return service;
}

#define FIND_SERVICE(id, registry) FindService((id), (registry), __FILE__, __LINE__)

int RunAction(const char* operation, const char* id,
              int (*action)(const appliance::ServiceDefinition&, bool), bool persist) {
  if (APPLIANCE_FAULT(operation, id)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* service = FIND_SERVICE(id, &registry);
  if (service == nullptr) return -1;
  const int code = action(*service, persist);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

int RestartAction(const appliance::ServiceDefinition& service, bool) {
  return appliance::RestartService(service);
}

}  // namespace

extern "C" {

int QLIBServiceEnum(QLIBSZLIST** list) {
  if (APPLIANCE_FAULT("QLIBServiceEnum", nullptr)) return -1;
  if (list == nullptr || *list == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  int error = 0;
  const auto registry = appliance::LoadRegistry(&error);
  if (registry == nullptr) {
    APPLIANCE_ERROR(error);
    return -1;
  }
  for (const appliance::ServiceDefinition& service : registry->services) {
    if (appliance::PushString(list, service.id.c_str()) != 0) return -1;
  }
  return 0;
}

int QLIBServiceIsSupport(const char* service) {
  if (APPLIANCE_FAULT("QLIBServiceIsSupport", service)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  return found != nullptr && found->supported ? 1 : 0;
}

int QIROServiceIsUserControllable(const char* service) {
  if (APPLIANCE_FAULT("QIROServiceIsUserControllable", service)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  return found != nullptr && found->user_controllable ? 1 : 0;
}

int QIROServiceSupportOneClickEnable(const char* service) {
  if (APPLIANCE_FAULT("QIROServiceSupportOneClickEnable", service)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  return found != nullptr && found->one_click_enable ? 1 : 0;
}

int QLIBServiceStatusGet(const char* service, int* status) {
  if (APPLIANCE_FAULT("QLIBServiceStatusGet", service)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  if (found == nullptr) return -1;
  if (status == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  const int code = appliance::ServiceStatus(*found, status);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

int QLIBServiceIsRunning(const char* service) {
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  int status = 0;
  return found != nullptr && appliance::ServiceStatus(*found, &status) == 0 && status == 1 ? 1
                                                                                             : 0;
}

int QLIBServiceStart(const char* service, int persist) {
  return RunAction("QLIBServiceStart", service, appliance::StartService, persist == 1);
}

int QLIBServiceStop(const char* service, int persist) {
  return RunAction("QLIBServiceStop", service, appliance::StopService, persist == 1);
}

int QLIBServiceRestart(const char* service) {
  return RunAction("QLIBServiceRestart", service, RestartAction, false);
}

int QLIBServicecfgDisplayNameGet(const char* service, char* buffer, int size) {
  if (APPLIANCE_FAULT("QLIBServicecfgDisplayNameGet", service)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  if (found == nullptr) return -1;
  if (buffer == nullptr || size <= 0) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (!found->has_display_name) {
    APPLIANCE_ERROR(appliance::kErrNotFound);
    return -1;
  }
  appliance::CopyTextCut(found->display_name, buffer, static_cast<size_t>(size));
  return 0;
}

int QLIBServicecfgInfoGet(const char* service, int selector, QLIBSZLIST** list) {
  if (APPLIANCE_FAULT("QLIBServicecfgInfoGet", service)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  if (found == nullptr) return -1;
  if (selector != QLIB_SERVICECFG_INFO_FW_PORTS || list == nullptr || *list == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  for (const std::string& port : found->ports) {
    if (QLIBCSzListPush(list, port.c_str()) != 0) return -1;
  }
  return 0;
}

int QLIBServicecfgRunKeyGet(const char* service, int* run_key) {
  if (APPLIANCE_FAULT("QLIBServicecfgRunKeyGet", service)) return -1;
  std::shared_ptr<const appliance::Registry> registry;
  const appliance::ServiceDefinition* found = FIND_SERVICE(service, &registry);
  if (found == nullptr) return -1;
  if (run_key == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  const int code = appliance::ServiceRunKey(*found, run_key);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

int QIROServiceConfServiceStringGet(const char* display_name, SERVICE_STRING* out) {
  if (display_name == nullptr || out == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIROServiceConfServiceStringGet", display_name)) return -1;
  memset(out, 0, sizeof(*out));
  // MODULE:SECTION:KEY with exactly two colons; anything else is no reference.
  const std::string text = display_name;
  const std::string::size_type first = text.find(':');
  if (first == std::string::npos) return 0;
  const std::string::size_type second = text.find(':', first + 1);
  if (second == std::string::npos || text.find(':', second + 1) != std::string::npos) return 0;
  appliance::CopyTextCut(text.substr(0, first), out->szModule, sizeof(out->szModule));
  appliance::CopyTextCut(text.substr(first + 1, second - first - 1), out->szSection, sizeof(out->szSection));
  appliance::CopyTextCut(text.substr(second + 1), out->szKey, sizeof(out->szKey));
  return 0;
}

}  // extern "C"
