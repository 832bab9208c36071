// The key-value system configuration: QLIBCFileGetKeyValue,
// QLIBCINFOSetKeyValue and QiroConf over files of the appliance root.
#include <string.h>
#include <syslog.h>

#include "faults.h"
#include "key_value_file.h"
#include "last_error.h"
#include "live/firewall_rules.h"
#include "qiro_ui.h"
#include "qlib_core.h"
#include "root.h"

namespace {

const char kSystemConf[] = "/etc/qiroinfo.conf";
const char kTargetKey[] = "service_fw_target_interface";

// With the live firewall on, a new target interface is applied to firewalld
// before it is stored, so that a refusal leaves both as they were. The same
// value as the stored one is applied too: firewalld may differ from it (a
// kill between applying and storing, a change made outside), and the sync
// changes nothing when firewalld is already in line.
int ApplyTargetInterface(const std::string& path, const char* value, std::string* previous) {
  if (!appliance::live::FirewallIsLive()) return 0;
  bool found = false;
  const int code = appliance::ReadKeyValue(path, kTargetKey, previous, &found);
  if (code != 0) return code;
  if (!found) *previous = "all";
  appliance::live::SyncOutcome outcome;
  const int synced = appliance::live::SyncFirewall(value, &outcome);
  if (synced == 0 && outcome.changed && *previous == value) {
    syslog(LOG_NOTICE, "firewall repaired: firewalld differed from the stored target interface "
                       "\"%s\": %s", value, outcome.differed.c_str());
    outcome.reason = "set";
    appliance::live::NoteRepair(outcome);
  }
  return synced;
}

}  // namespace

extern "C" {

int QLIBCFileGetKeyValue(const char* file, const char* key, char* value, int size, int flags) {
  if (file == nullptr || file[0] != '/' || key == nullptr || value == nullptr || size <= 0 ||
      flags != 0) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QLIBCFileGetKeyValue", key)) return -1;
  // `file` is a constant of the caller's code naming a file of the system,
  // never request input; it is resolved under the root like every path.
  std::string text;
  bool found = false;
  const int code = appliance::ReadSystemKeyValue(file, key, &text, &found);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  if (!found) return 0;
  if (text.size() >= static_cast<size_t>(size)) {
    APPLIANCE_ERROR(appliance::kErrTooLong);
    return -1;
  }
  memcpy(value, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

int QLIBCINFOSetKeyValue(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QLIBCINFOSetKeyValue", key)) return -1;
  const std::string path = appliance::UnderRoot(kSystemConf);
  const bool target = strcmp(key, kTargetKey) == 0;
  // No other sync of this process comes between applying and storing.
  std::unique_lock<std::recursive_mutex> sync(appliance::live::FirewallSyncMutex(),
                                              std::defer_lock);
  if (target) sync.lock();
  std::string previous;
  if (target && appliance::ValidValue(value)) {
    const int applied = ApplyTargetInterface(path, value, &previous);
    if (applied != 0) return -1;  // recorded by the firewall
  }
  const int code = appliance::WriteKeyValues(path, {{key, value}});
  if (code != 0) {
    APPLIANCE_ERROR(code);
    // The firewall follows the stored value back.
    if (target && !previous.empty() && previous != value) {
      appliance::live::SyncFirewall(previous.c_str());
    }
    return -1;
  }
  return 0;
}

}  // extern "C"

QiroConf::QiroConf() = default;
QiroConf::~QiroConf() = default;

std::string QiroConf::Info(const char* key, const char* fallback) {
  const std::string otherwise = fallback != nullptr ? fallback : "";
  if (key == nullptr) return otherwise;
  if (APPLIANCE_FAULT("QLIBCFileGetKeyValue", key)) return otherwise;
  std::string text;
  bool found = false;
  if (appliance::ReadKeyValue(appliance::UnderRoot(kSystemConf), key, &text, &found) != 0 ||
      !found) {
    return otherwise;
  }
  return text;
}
