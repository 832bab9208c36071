// From the registry and the target interface to the zone firewalld holds.
#include "firewall_rules.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backends.h"
#include "chrony.h"
#include "firewalld.h"
#include "key_value_file.h"
#include "last_error.h"
#include "qlib_service.h"
#include "registry.h"
#include "root.h"

namespace appliance {
namespace live {
namespace {

const char kTargetKey[] = "service_fw_target_interface";
// Switched through the NTP configuration: with chrony, whether it serves
// time is its start setting.
const char kNtpServer[] = "ntpd-server";

int Fail(int code, const std::string& text) {
  RecordErrorText(code, text, __FILE__, __LINE__);
  return code;
}

}  // namespace

std::recursive_mutex& FirewallSyncMutex() {
  static std::recursive_mutex* mu = new std::recursive_mutex;  // a sync may run at exit
  return *mu;
}

bool FirewallIsLive() {
  Backends backends;
  return ReadBackends(&backends) != 0 || backends.firewalld;
}

int SyncFirewall(const char* interface) {
  Backends backends;
  int code = ReadBackends(&backends);
  if (code != 0) return code;
  if (!backends.firewalld) return 0;

  std::lock_guard<std::recursive_mutex> lock(FirewallSyncMutex());
  ZoneWanted wanted;
  wanted.zone = backends.zone;
  wanted.other_zone = backends.other_zone;
  if (interface != nullptr) {
    wanted.interface = interface;
  } else {
    bool found = false;
    code = ReadKeyValue(UnderRoot("/etc/qiroinfo.conf"), kTargetKey, &wanted.interface, &found);
    if (code != 0) return Fail(code, "etc/qiroinfo.conf: " + CurrentNote());
    if (!found) wanted.interface = "all";
  }

  int error = 0;
  const auto registry = LoadRegistry(&error);
  if (registry == nullptr) {
    APPLIANCE_ERROR(error);
    return error;
  }
  for (const ServiceDefinition& service : registry->services) {
    // Asked through the service library, so that a service systemd runs
    // answers with its unit's start setting.
    int run_key = 0;
    if (backends.chrony && service.id == kNtpServer) {
      ChronyState chrony;
      if (ReadChrony(backends.chrony_conf, &chrony) != 0) return kErrService;  // recorded
      run_key = chrony.serving ? 1 : 2;
    } else if (QLIBServiceIsSupport(service.id.c_str()) == 0) {
      continue;
    } else if (QLIBServicecfgRunKeyGet(service.id.c_str(), &run_key) < 0) {
      return Fail(kErrIo, "the start setting of " + service.id + " cannot be read: " +
                              QLIBErrText());
    }
    if (run_key != 1) continue;
    for (const std::string& port : service.ports) {
      if (std::find(wanted.services.begin(), wanted.services.end(), port) ==
          wanted.services.end()) {
        wanted.services.push_back(port);
      }
    }
  }
  std::sort(wanted.services.begin(), wanted.services.end());

  std::string text;
  if (!ApplyZone(wanted, &text)) return Fail(kErrService, text);
  return 0;
}

}  // namespace live
}  // namespace appliance
