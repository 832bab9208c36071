// The NTP library over etc/ntp.conf; applying the server flag starts or
// stops the registry's "ntpd-server" when it has one.
#include <string.h>

#include "faults.h"
#include "key_value_file.h"
#include "last_error.h"
#include "qiro_ntp.h"
#include "registry.h"
#include "root.h"
#include "service_state.h"
#include "text_field.h"

namespace {

std::string NtpConfPath() { return appliance::UnderRoot("/etc/ntp.conf"); }

}  // namespace

extern "C" {

int QIRONtpGet(QIRO_NTP_CONFIG* config) {
  if (config == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIRONtpGet", nullptr)) return -1;
  std::string enabled, servers;
  bool found = false;
  int code = appliance::ReadKeyValue(NtpConfPath(), "server_enabled", &enabled, &found);
  if (code == 0) code = appliance::ReadKeyValue(NtpConfPath(), "servers", &servers, &found);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  if (servers.size() >= sizeof(config->szServers)) {
    APPLIANCE_ERROR(appliance::kErrTooLong);
    return -1;
  }
  memset(config, 0, sizeof(*config));
  config->bServerEnabled = enabled == "yes" ? 1 : 0;
  appliance::CopyTextCut(servers, config->szServers, sizeof(config->szServers));
  return 0;
}

int QIRONtpSet(QIRO_NTP_CONFIG* config) {
  if (config == nullptr || memchr(config->szServers, '\0', sizeof(config->szServers)) == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIRONtpSet", nullptr)) return -1;
  const bool on = config->bServerEnabled != 0;
  int code = appliance::WriteKeyValues(
      NtpConfPath(), {{"server_enabled", on ? "yes" : "no"}, {"servers", config->szServers}});
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  int error = 0;
  const auto registry = appliance::LoadRegistry(&error);
  const appliance::ServiceDefinition* server =
      registry != nullptr ? registry->Find("ntpd-server") : nullptr;
  if (server == nullptr) return 0;
  code = on ? appliance::StartService(*server, true) : appliance::StopService(*server, true);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

}  // extern "C"
