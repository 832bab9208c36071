// The service, service-configuration, supervision and display-name-string
// operations over the registry and the live state.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "faults.h"
#include "last_error.h"
#include "live/firewall_rules.h"
#include "live/systemd_units.h"
#include "no_wait.h"
#include "qlib_service.h"
#include "qlib_supervision.h"
#include "registry.h"
#include "service_state.h"
#include "socket_table.h"
#include "string_list.h"
#include "text_field.h"

namespace {

// What a step returns when it has recorded its own error already.
constexpr int kRecorded = -1;

// The shape every per-service operation shares: the fault rule for
// `operation` (null for operations without one), the registry's entry for
// `id`, the caller's other arguments, then `work`, which returns 0, an error
// code, or kRecorded. A failure of any step is recorded at the operation's
// `file` and `line`. 0 on success, -1 on failure.
template <typename Work>
int ServiceCall(const char* operation, const char* id, bool arguments_ok, const char* file,
                int line, Work work) {
  // The fault rule is asked before anything else, so it sees `id` even when that is null, and a
  // hit ends the call before the registry is loaded.
  if (operation != nullptr && appliance::FaultHit(operation, id, file, line)) return -1;
  if (id == nullptr) {
    appliance::RecordError(appliance::kErrBadArgument, file, line);
    return -1;
  }
  // `work` is handed a reference to an entry of this registry, so it must use the entry during the
  // call and not keep it afterwards.
  int code = 0;
  const auto registry = appliance::LoadRegistry(&code);
  if (registry == nullptr) {
    appliance::RecordError(code, file, line);
    return -1;
  }
  const appliance::ServiceDefinition* service = registry->Find(id);
  if (service == nullptr) {
    appliance::RecordError(appliance::kErrNotFound, file, line);
    return -1;
  }
  // The caller worked out `arguments_ok` beforehand, but it is looked at last: an unknown service
  // with a null out pointer is reported as kErrNotFound, not kErrBadArgument.
  if (!arguments_ok) {
    appliance::RecordError(appliance::kErrBadArgument, file, line);
    return -1;
  }
  code = work(*service);
  if (code == 0) return 0;
  // Without this test the marker -1 would itself be recorded as an error code, on top of the error
  // the step has already noted.
  if (code != kRecorded) appliance::RecordError(code, file, line);
  return -1;
}

// A macro, so that __FILE__ and __LINE__ are those of the operation using it. The preprocessor
// splits arguments at commas that no parentheses enclose, braces and square brackets being no
// protection, so a lambda written in `work` must not hold `int a, b;` or a capture list with a
// comma.
#define SERVICE_CALL(operation, id, arguments_ok, work) \
  ServiceCall((operation), (id), (arguments_ok), __FILE__, __LINE__, (work))

// The registry's yes-or-no answer for `id`: 1 or 0, 0 for an unknown
// service; -1 when the fault rule for `operation` makes the test fail. For an
// entry with a unit, `unit_test` (when given) must say yes too; a unit that
// cannot be read gives 0 with the error recorded.
int Flag(const char* operation, const char* id, bool appliance::ServiceDefinition::*member,
         int (*unit_test)(const std::string&, bool*), const char* file, int line) {
  // Asked here and not through ServiceCall, which returns -1 for every failure alike: a fault has
  // to come out as -1, an unknown service as 0.
  if (appliance::FaultHit(operation, id, file, line)) return -1;
  bool value = false;
  const int result = ServiceCall(nullptr, id, true, file, line,
                                 [&](const appliance::ServiceDefinition& service) {
                                   value = service.*member;
                                   // A no from the registry is final and the unit is not asked;
                                   // the unit can turn a yes into a no, never the reverse.
                                   if (!value || service.unit.empty() || unit_test == nullptr) {
                                     return 0;
                                   }
                                   return unit_test(service.unit, &value);
                                 });
  // Both parts are needed: when the unit cannot be read, `value` may still hold the registry's yes
  // while `result` is -1, and the answer must be 0.
  return result == 0 && value ? 1 : 0;
}

// Stops at the first push that fails; the items pushed before it stay in the caller's list, so a
// failed operation can leave the list partly filled.
int PushAll(const std::vector<std::string>& items, QLIBSZLIST** list) {
  for (const std::string& item : items) {
    if (QLIBCSzListPush(list, item.c_str()) != 0) return kRecorded;
  }
  return 0;
}

// "80" gives 80 to 80 and "8000-8010" gives that range; "80-", "90-80", "80x" and "" are refused.
// `range` is written on success alone.
bool ParsePortItem(const char* item, appliance::PortRange* range) {
  if (item == nullptr) return false;
  char* end = nullptr;
  const long first = strtol(item, &end, 10);
  long last = first;
  if (end == item) return false;
  if (*end == '-') {
    const char* second = end + 1;
    last = strtol(second, &end, 10);
    if (end == second) return false;
  }
  // Together these tests put both ends in 1 to 65535, so the casts below lose nothing. A number
  // too big for long comes back from strtol as LONG_MAX and fails here too.
  if (*end != '\0' || first < 1 || last > 65535 || first > last) return false;
  range->first = static_cast<int>(first);
  range->last = static_cast<int>(last);
  return true;
}

// The items of `ports` that name a port or a range; others are ignored.
std::vector<appliance::PortRange> PortRanges(QLIBSZLIST* ports) {
  std::vector<appliance::PortRange> ranges;
  for (int i = 0; i < ports->nCount; ++i) {
    appliance::PortRange range;
    if (ParsePortItem(QLIBCSzListGet(ports, i), &range)) ranges.push_back(range);
  }
  return ranges;
}

// A start or stop that changed the start setting: with the live firewall on,
// the zone follows the new setting (the service's ports open with it on and
// close with it off). A firewall that refuses makes the call fail with its
// error, though the service itself did start or stop.
int FirewallFollows(int result) {
  // A failed call returns before the firewall is touched, so its recorded error stays the one the
  // caller sees.
  if (result < 0 || !appliance::live::FirewallIsLive()) return result;
  return appliance::live::SyncFirewall() == 0 ? result : -1;
}

}  // namespace

extern "C" {

// Does not go through ServiceCall, since there is no single service to look up. Identifiers are
// added in the registry's order, and those already added stay in the list when a later step fails.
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
    // A unit systemd does not know is not installed here: its service is not
    // offered. One that cannot be read now is (its operations say why).
    bool installed = true;
    if (!service.unit.empty() && appliance::live::UnitSupported(service.unit, &installed) != 0) {
      if (appliance::NoWait()) return -1;  // refused: the attempt is made again where it may wait
      // Whatever the failed query left in `installed`, the service is listed.
      installed = true;
    }
    if (!installed) continue;
    if (appliance::PushString(list, service.id.c_str()) != 0) return -1;
  }
  return 0;
}

int QLIBServiceIsSupport(const char* service) {
  return Flag("QLIBServiceIsSupport", service, &appliance::ServiceDefinition::supported,
              appliance::live::UnitSupported, __FILE__, __LINE__);
}

int QIROServiceIsUserControllable(const char* service) {
  return Flag("QIROServiceIsUserControllable", service,
              &appliance::ServiceDefinition::user_controllable, appliance::live::UnitControllable,
              __FILE__, __LINE__);
}

// No unit test is given, so the registry's flag stands even for a service that has a unit.
int QIROServiceSupportOneClickEnable(const char* service) {
  return Flag("QIROServiceSupportOneClickEnable", service,
              &appliance::ServiceDefinition::one_click_enable, nullptr, __FILE__, __LINE__);
}

// For a service with a program of its own, a state file that still says 1 while the process is
// gone is answered as 4.
int QLIBServiceStatusGet(const char* service, int* status) {
  return SERVICE_CALL("QLIBServiceStatusGet", service, status != nullptr,
                      [&](const appliance::ServiceDefinition& found) {
                        return appliance::ServiceStatus(found, status);
                      });
}

// An unknown service or an unreadable state also gives 0, with the error recorded, so 0 alone does
// not prove that the service is stopped.
int QLIBServiceIsRunning(const char* service) {
  int status = 0;
  return SERVICE_CALL(nullptr, service, true,
                      [&](const appliance::ServiceDefinition& found) {
                        return appliance::ServiceStatus(found, &status);
                      }) == 0 &&
                 status == 1
             ? 1
             : 0;
}

// Just the value 1 persists; 2 or -1 count as no. Without it the start setting is left alone, so
// the firewall has nothing to follow.
int QLIBServiceStart(const char* service, int persist) {
  const int result = SERVICE_CALL("QLIBServiceStart", service, true,
                                  [&](const appliance::ServiceDefinition& found) {
                                    return appliance::StartService(found, persist == 1);
                                  });
  return persist == 1 ? FirewallFollows(result) : result;
}

int QLIBServiceStop(const char* service, int persist) {
  const int result = SERVICE_CALL("QLIBServiceStop", service, true,
                                  [&](const appliance::ServiceDefinition& found) {
                                    return appliance::StopService(found, persist == 1);
                                  });
  return persist == 1 ? FirewallFollows(result) : result;
}

// A restart leaves the start setting as it was, so no firewall step follows. For a service without
// a unit, the restart is counted even when the new start fails.
int QLIBServiceRestart(const char* service) {
  return SERVICE_CALL("QLIBServiceRestart", service, true, appliance::RestartService);
}

// The firewall's zone follows the start setting, as after a start or stop.
int QLIBServiceStartSettingSet(const char* service, int setting) {
  // The firewall is brought in line even when the setting was already the one asked for, as
  // SetServiceRunKey returns 0 in that case too.
  return FirewallFollows(SERVICE_CALL(
      "QLIBServiceStartSettingSet", service,
      setting == QLIB_SERVICE_START_AT_BOOT || setting == QLIB_SERVICE_START_MANUAL,
      [&](const appliance::ServiceDefinition& found) {
        return appliance::SetServiceRunKey(found, setting);
      }));
}

int QLIBServicecfgDisplayNameGet(const char* service, char* buffer, int size) {
  return SERVICE_CALL("QLIBServicecfgDisplayNameGet", service, buffer != nullptr && size > 0,
                      [&](const appliance::ServiceDefinition& found) {
                        // The lambda declares no return type, so its returns must agree: int{}
                        // gives this one the type of the `return 0` below.
                        if (!found.has_display_name) return int{appliance::kErrNotFound};
                        appliance::CopyTextCut(found.display_name, buffer,
                                               static_cast<size_t>(size));
                        return 0;
                      });
}

// Any other selector is a bad argument. A service without ports succeeds and leaves the list as it
// was.
int QLIBServicecfgInfoGet(const char* service, int selector, QLIBSZLIST** list) {
  return SERVICE_CALL(
      "QLIBServicecfgInfoGet", service,
      selector == QLIB_SERVICECFG_INFO_FW_PORTS && list != nullptr && *list != nullptr,
      [&](const appliance::ServiceDefinition& found) { return PushAll(found.ports, list); });
}

int QLIBServicecfgRunKeyGet(const char* service, int* run_key) {
  return SERVICE_CALL("QLIBServicecfgRunKeyGet", service, run_key != nullptr,
                      [&](const appliance::ServiceDefinition& found) {
                        return appliance::ServiceRunKey(found, run_key);
                      });
}

int QLIBServiceSupervisionGet(const char* service, QLIB_SERVICE_SUPERVISION* out) {
  return SERVICE_CALL("QLIBServiceSupervisionGet", service, out != nullptr,
                      [&](const appliance::ServiceDefinition& found) {
                        appliance::Supervision s;
                        // Gathered in a local first, so that a failure leaves the caller's struct
                        // untouched.
                        const int code = appliance::ServiceSupervision(found, &s);
                        if (code != 0) return code;
                        memset(out, 0, sizeof(*out));
                        out->bRunning = s.running ? 1 : 0;
                        out->nPid = s.pid;
                        out->nStartedAtMs = s.started_at_ms;
                        out->nRestarts = s.restarts;
                        out->bHasLastExit = s.has_last_exit ? 1 : 0;
                        // The exit fields are copied whatever bHasLastExit says, so a reader must
                        // check that flag before using them.
                        out->nLastExitMs = s.last_exit.time_ms;
                        out->nLastExitStatus = s.last_exit.status;
                        out->nLastExitSignal = s.last_exit.signal;
                        appliance::CopyTextCut(s.result, out->szResult, sizeof(out->szResult));
                        appliance::CopyTextCut(s.condition, out->szCondition,
                                               sizeof(out->szCondition));
                        return 0;
                      });
}

int QLIBServiceLogTail(const char* service, int lines, QLIBSZLIST** list) {
  return SERVICE_CALL("QLIBServiceLogTail", service,
                      lines >= 0 && list != nullptr && *list != nullptr,
                      [&](const appliance::ServiceDefinition& found) {
                        std::vector<std::string> tail;
                        const int code = appliance::ServiceLogTail(found, lines, &tail);
                        return code != 0 ? code : PushAll(tail, list);
                      });
}

int QLIBServiceLogTailTimed(const char* service, int lines, QLIBSZLIST** list,
                            QLIBSZLIST** times) {
  // Shares its fault name with QLIBServiceLogTail, so one rule hits both operations.
  return SERVICE_CALL("QLIBServiceLogTail", service,
                      lines >= 0 && list != nullptr && *list != nullptr && times != nullptr &&
                          *times != nullptr,
                      [&](const appliance::ServiceDefinition& found) {
                        std::vector<std::string> tail;
                        std::vector<int64_t> at;
                        int code = appliance::ServiceLogTailTimed(found, lines, &tail, &at);
                        if (code != 0) return code;
                        std::vector<std::string> stamps;
                        // A line without a time still gets an item, an empty one, so that item n
                        // of `times` belongs to line n of `list`; this holds if both lists came in
                        // with equal lengths.
                        for (const int64_t ms : at) {
                          stamps.push_back(ms > 0 ? std::to_string(ms) : "");
                        }
                        code = PushAll(tail, list);
                        return code != 0 ? code : PushAll(stamps, times);
                      });
}

int QIRONetTcpEstablishedCount(QLIBSZLIST* ports, int* count) {
  if (APPLIANCE_FAULT("QIRONetTcpEstablishedCount", nullptr)) return -1;
  if (ports == nullptr || count == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  const std::vector<appliance::PortRange> ranges = PortRanges(ports);
  *count = 0;
  // With no usable port the answer is 0 and the sockets are not read.
  if (ranges.empty()) return 0;
  const int code = appliance::CountEstablished(ranges, count);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

int QIRONetTcpEstablishedPeers(QLIBSZLIST* ports, QLIBSZLIST** peers) {
  if (APPLIANCE_FAULT("QIRONetTcpEstablishedPeers", nullptr)) return -1;
  if (ports == nullptr || peers == nullptr || *peers == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  const std::vector<appliance::PortRange> ranges = PortRanges(ports);
  if (ranges.empty()) return 0;
  std::vector<std::string> found;
  const int code = appliance::EstablishedPeers(ranges, &found);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return PushAll(found, peers) == 0 ? 0 : -1;
}

// Restart counts belong to a boot mark. After a new mark, a service without a unit that had 3
// restarts shows 0, and its next restart makes it 1.
int QLIBServiceSupervisorBoot(void) {
  const int code = appliance::MarkSupervisorBoot();
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

int QIROServiceConfServiceStringGet(const char* display_name, SERVICE_STRING* out) {
  // Checked before the fault rule here, so the rule never gets a null name.
  if (display_name == nullptr || out == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIROServiceConfServiceStringGet", display_name)) return -1;
  memset(out, 0, sizeof(*out));
  // MODULE:SECTION:KEY with exactly two colons; anything else is no reference.
  const size_t length = strlen(display_name);
  const char* end = display_name + length;
  const char* first = static_cast<const char*>(memchr(display_name, ':', length));
  // Still a success: a plain name such as "Backup" leaves all three fields empty.
  if (first == nullptr) return 0;
  const char* second = static_cast<const char*>(memchr(first + 1, ':', end - first - 1));
  if (second == nullptr || memchr(second + 1, ':', end - second - 1) != nullptr) return 0;
  // For "mod:sec:key" the length is 11 and the colons are at 3 and 7, so the parts are 3, 7-3-1=3
  // and 11-7-1=3 characters long.
  appliance::CopyTextCut(display_name, first - display_name, out->szModule,
                         sizeof(out->szModule));
  appliance::CopyTextCut(first + 1, second - first - 1, out->szSection, sizeof(out->szSection));
  appliance::CopyTextCut(second + 1, end - second - 1, out->szKey, sizeof(out->szKey));
  return 0;
}

}  // extern "C"
