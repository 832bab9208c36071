// From the registry, the target interface and the server's own ports to the
// zone firewalld holds.
#include "firewall_rules.h"

#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends.h"
#include "chrony.h"
#include "file_io.h"
#include "firewall_record.h"
#include "firewalld.h"
#include "json_file.h"
#include "key_value_file.h"
#include "last_error.h"
#include "qiro_request.h"
#include "qlib_service.h"
#include "registry.h"
#include "root.h"
#include "systemd_units.h"

namespace appliance {
namespace live {
namespace {

const char kTargetKey[] = "service_fw_target_interface";
const char kSetBackFile[] = "/var/lib/firewall/set-back.json";
const char kLockFile[] = "/var/lock/firewall.lock";
// What the server asks of the root helper, and the helper unit.
const char kRequestFile[] = "/var/lib/firewall/request.json";
const char kHelperUnit[] = "qiro-webapi-firewall.service";
// Switched through the NTP configuration: with chrony, whether it serves
// time is its start setting.
const char kNtpServer[] = "ntpd-server";
// Signals of one outside change come in a burst (UnitFilesChanged, then the
// units' PropertiesChanged); the zone follows once they settled.
constexpr std::chrono::milliseconds kFollowSettle{250};

int Fail(int code, const std::string& text) {
  RecordErrorText(code, text, __FILE__, __LINE__);
  return code;
}

void Normalise(Strings* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

Strings Minus(const Strings& a, const Strings& b) {
  Strings out;
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  }
  return out;
}

Strings Plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  Normalise(&a);
  return a;
}

// What the server put into its zone, and the ports it listens on.
// Sets the zone: itself, or through the root helper, which checks the
// request against the root's configuration and the machine before it calls
// firewalld (firewall_helper_main.cc).
bool ApplyState(const Backends& backends, const ZoneState& state, std::string* error) {
  if (!backends.apply_through_helper) return SetZoneState(backends.zone, state, error);
  Json::Value object;
  object["zone"] = backends.zone;
  object["state"] = ZoneStateJson(state);
  if (ReplaceFile(UnderRoot(kRequestFile), OneLineJson(object), 0644) != 0) {
    *error = "cannot write " + RootRelative(UnderRoot(kRequestFile)) + ": " + CurrentNote();
    return false;
  }
  std::string result;
  if (UnitRunHelper(kHelperUnit, &result) != 0) {
    *error = CurrentNote();
    return false;
  }
  if (result == "done") return true;
  // The helper's own last line says what it refused or firewalld's error.
  *error = std::string(kHelperUnit) + " ended " + result;
  std::vector<std::string> tail;
  if (UnitLogTail(kHelperUnit, 3, &tail) == 0) {
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
      if (it->find("qiro-firewall-apply:") != std::string::npos) {
        *error += ": " + *it;
        break;
      }
    }
  }
  return false;
}

// The ports the server process said it listens on (set once at start),
// ahead of the record's, which other processes of the root read.
std::mutex g_ports_mu;
bool g_have_ports = false;
Strings g_ports;

Strings ParsePorts(const std::string& text) {
  Strings out;
  std::istringstream words(text);
  for (std::string word; words >> word;) out.push_back(word);
  Normalise(&out);
  return out;
}

bool ValidPort(const std::string& port) {
  const size_t slash = port.find('/');
  if (slash == std::string::npos || slash == 0 || slash > 5) return false;
  const std::string protocol = port.substr(slash + 1);
  if (protocol != "tcp" && protocol != "udp") return false;
  const long number = strtol(port.substr(0, slash).c_str(), nullptr, 10);
  return port.find_first_not_of("0123456789") == slash && number >= 1 && number <= 65535;
}

// What the registry asks of the zone: the firewalld services of every
// service whose start setting is on, and those of every service at all.
int RegistryServices(const Backends& backends, Strings* derived, Strings* governed) {
  int error = 0;
  const auto registry = LoadRegistry(&error);
  if (registry == nullptr) {
    APPLIANCE_ERROR(error);
    return error;
  }
  for (const ServiceDefinition& service : registry->services) {
    governed->insert(governed->end(), service.ports.begin(), service.ports.end());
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
    if (run_key == 1) derived->insert(derived->end(), service.ports.begin(), service.ports.end());
  }
  Normalise(derived);
  Normalise(governed);
  return 0;
}

struct Plan {
  ZoneState state;
  ZoneRecord record;  // the record once the plan is applied
};

// The zone the settings call for, from what firewalld holds now. The
// administrator's services and ports (whatever the record does not say the
// server put there) stay. When the zone becomes the default zone, the former
// default zone's services that no registry entry governs (dhcpv6-client,
// cockpit, ...) and its ports are carried over as the administrator's, so
// that every interface that zone held keeps what it allowed.
Plan MakePlan(const Backends& backends, const std::string& interface, const Strings& derived,
              const Strings& governed, const Strings& server_ports, const ZoneRecord& record,
              const ZoneState& now, const ZoneState* former_default) {
  const bool ours = record.zone == backends.zone;
  Strings admin_services = Minus(now.services, ours ? record.services : Strings());
  Strings admin_ports = Minus(now.ports, ours ? record.ports : Strings());
  if (former_default != nullptr) {
    admin_services = Plus(admin_services, Minus(former_default->services, governed));
    admin_ports = Plus(admin_ports, former_default->ports);
  }
  Plan plan;
  plan.state.exists = true;
  plan.state.services = Plus(admin_services, derived);
  plan.state.ports = Plus(admin_ports, server_ports);
  plan.state.sources = now.sources;
  const bool all = interface == "all";
  if (!all) plan.state.interfaces = {interface};
  plan.state.default_zone = now.default_zone;
  if (all) {
    plan.state.default_zone = backends.zone;
  } else if (now.default_zone == backends.zone || now.default_zone.empty()) {
    plan.state.default_zone = backends.other_zone;
  }
  plan.record.zone = backends.zone;
  plan.record.services = Minus(derived, admin_services);
  plan.record.ports = Minus(server_ports, admin_ports);
  plan.record.server_ports = server_ports;
  return plan;
}

int ReadTarget(const char* interface, std::string* out) {
  if (interface != nullptr) {
    *out = interface;
    return 0;
  }
  bool found = false;
  const int code = ReadKeyValue(UnderRoot("/etc/qiroinfo.conf"), kTargetKey, out, &found);
  if (code != 0) return Fail(code, "etc/qiroinfo.conf: " + CurrentNote());
  if (!found) *out = "all";
  return 0;
}

// The follower of outside start-setting changes.
struct Follower {
  // Held while the hook runs and while it is replaced, so that once
  // FollowStartSettings returns the old hook is not running and never runs
  // again. Taken before `mu`.
  std::mutex calling;
  std::mutex mu;
  std::condition_variable wake;
  bool due = false;
  // Repairs made by other syncs of this process, told by the same thread.
  std::deque<std::pair<SyncOutcome, int>> repairs;
  std::function<void(const SyncOutcome&, int)> hook;
  bool started = false;
};

Follower& TheFollower() {
  static Follower* follower = new Follower;  // its thread runs until the process ends
  return *follower;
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

int SyncFirewall(const char* interface, SyncOutcome* outcome, bool check_permanent) {
  SyncOutcome ignored;
  if (outcome == nullptr) outcome = &ignored;
  *outcome = SyncOutcome();
  Backends backends;
  int code = ReadBackends(&backends);
  if (code != 0) return code;
  if (!backends.firewalld) return 0;

  std::lock_guard<std::recursive_mutex> lock(FirewallSyncMutex());
  FileLock file_lock(UnderRoot(kLockFile));
  if (file_lock.status() != 0) return file_lock.status();  // recorded
  std::string target;
  if ((code = ReadTarget(interface, &target)) != 0) return code;
  Strings derived, governed;
  if ((code = RegistryServices(backends, &derived, &governed)) != 0) return code;

  ZoneRecord record = ReadZoneRecord();
  Strings server_ports;
  if (backends.keep_server_port) {
    std::lock_guard<std::mutex> ports_lock(g_ports_mu);
    server_ports = g_have_ports ? g_ports : record.server_ports;
  }
  // The service's user may read only firewalld's runtime (its config.info
  // action does not cover listing the permanent zones): through the helper,
  // the runtime is what the server compares, and the helper, as root,
  // compares the permanent configuration too when it is asked to apply.
  const bool see_permanent = !backends.apply_through_helper;
  std::string text;
  ZoneState permanent, runtime, former;
  if (!ReadZoneState(backends.zone, true, &runtime, &text) ||
      (see_permanent && !ReadZoneState(backends.zone, false, &permanent, &text))) {
    return Fail(kErrService, text);
  }
  if (!see_permanent) permanent = runtime;
  const bool takes_over = target == "all" && permanent.default_zone != backends.zone &&
                          !permanent.default_zone.empty();
  if (takes_over && !ReadZoneState(permanent.default_zone, !see_permanent, &former, &text)) {
    return Fail(kErrService, text);
  }
  Plan plan = MakePlan(backends, target, derived, governed, server_ports, record, permanent,
                       takes_over && former.exists ? &former : nullptr);
  plan.record.server_ports = backends.keep_server_port ? server_ports : record.server_ports;
  if (permanent == plan.state && runtime == plan.state) {
    // What the server sees is in line; the helper checks the permanent
    // configuration when asked to (at start), and sets it when it differs.
    if (check_permanent && !see_permanent && !ApplyState(backends, plan.state, &text)) {
      return Fail(kErrService, text);
    }
    // The record follows when it says more or less than it should.
    if (record.zone != plan.record.zone || record.services != plan.record.services ||
        record.ports != plan.record.ports || record.server_ports != plan.record.server_ports) {
      return WriteZoneRecord(plan.record);
    }
    return 0;
  }
  outcome->differed = ZoneDifferences(permanent, plan.state);
  if (outcome->differed.empty()) {
    outcome->differed = "runtime: " + ZoneDifferences(runtime, plan.state);
  }
  // Before the zone changes, the record names everything the server may
  // have put there once this is done, so a kill in the middle never turns
  // the server's own services into the administrator's.
  ZoneRecord during = plan.record;
  if (record.zone == plan.record.zone) {
    during.services = Plus(record.services, plan.record.services);
    during.ports = Plus(record.ports, plan.record.ports);
  }
  if ((code = WriteZoneRecord(during)) != 0) return code;
  if (!ApplyState(backends, plan.state, &text)) return Fail(kErrService, text);
  outcome->changed = true;
  return WriteZoneRecord(plan.record);
}

int SetServerPorts(const std::string& ports) {
  const Strings list = ParsePorts(ports);
  for (const std::string& port : list) {
    if (!ValidPort(port)) return Fail(kErrBadArgument, "not a port: " + port);
  }
  {
    std::lock_guard<std::mutex> lock(g_ports_mu);
    g_have_ports = true;
    g_ports = list;
  }
  if (!FirewallIsLive()) return 0;
  std::lock_guard<std::recursive_mutex> lock(FirewallSyncMutex());
  FileLock file_lock(UnderRoot(kLockFile));
  if (file_lock.status() != 0) return file_lock.status();
  ZoneRecord record = ReadZoneRecord();
  if (record.server_ports == list) return 0;
  record.server_ports = list;
  return WriteZoneRecord(record);
}

int SaveSetBack() {
  Backends backends;
  int code = ReadBackends(&backends);
  if (code != 0 || !backends.firewalld) return code;
  std::lock_guard<std::recursive_mutex> lock(FirewallSyncMutex());
  FileLock file_lock(UnderRoot(kLockFile));
  if (file_lock.status() != 0) return file_lock.status();
  ZoneState state;
  std::string text;
  if (!ReadZoneState(backends.zone, backends.apply_through_helper, &state, &text)) {
    return Fail(kErrService, text);
  }
  const ZoneRecord record = ReadZoneRecord();
  Json::Value object;
  object["zone"] = backends.zone;
  object["state"] = ZoneStateJson(state);
  object["services"] = StringsJson(record.zone == backends.zone ? record.services : Strings());
  object["ports"] = StringsJson(record.zone == backends.zone ? record.ports : Strings());
  code = ReplaceFile(UnderRoot(kSetBackFile), OneLineJson(object), 0644);
  if (code != 0) {
    return Fail(code, "cannot write " + RootRelative(UnderRoot(kSetBackFile)) + ": " +
                          CurrentNote());
  }
  return 0;
}

int RestoreSetBack(bool* restored) {
  *restored = false;
  Backends backends;
  int code = ReadBackends(&backends);
  if (code != 0 || !backends.firewalld) return code;
  std::lock_guard<std::recursive_mutex> lock(FirewallSyncMutex());
  FileLock file_lock(UnderRoot(kLockFile));
  if (file_lock.status() != 0) return file_lock.status();
  std::string text;
  if (ReadFile(UnderRoot(kSetBackFile), &text) != 0) return 0;  // nothing recorded
  Json::Value object;
  ZoneState state;
  if (!ParseJsonStrict(text, &object) || !object.isObject() || !object["zone"].isString() ||
      object["zone"].asString() != backends.zone || !ZoneStateFromJson(object["state"], &state)) {
    return Fail(kErrMalformed, RootRelative(UnderRoot(kSetBackFile)) +
                                   ": not a set-back record of zone " + backends.zone);
  }
  ZoneRecord record = ReadZoneRecord();
  record.zone = backends.zone;
  record.services.clear();
  record.ports.clear();
  ReadOptionalStrings(object, "services", &record.services);
  ReadOptionalStrings(object, "ports", &record.ports);
  Normalise(&state.services);
  Normalise(&state.ports);
  Normalise(&state.interfaces);
  Normalise(&state.sources);
  std::string error;
  // Normally the set of the previous interface just made the zone what was
  // recorded; through the helper the runtime then says so, and the helper
  // is not started a second time (the next start checks the permanent
  // configuration in any case).
  ZoneState seen;
  const bool already = backends.apply_through_helper &&
                       ReadZoneState(backends.zone, true, &seen, &error) && seen == state;
  if (!already && !ApplyState(backends, state, &error)) return Fail(kErrService, error);
  if ((code = WriteZoneRecord(record)) != 0) return code;
  // Read back: the set-back counts only when firewalld holds what was recorded.
  // (Through the helper, the helper read the permanent configuration back.)
  ZoneState permanent, runtime;
  if (!ReadZoneState(backends.zone, true, &runtime, &error) ||
      (!backends.apply_through_helper &&
       !ReadZoneState(backends.zone, false, &permanent, &error))) {
    return Fail(kErrService, error);
  }
  if (backends.apply_through_helper) permanent = runtime;
  if (permanent != state || runtime != state) {
    return Fail(kErrService, "after the set-back firewalld still differs from the recorded state: " +
                                 ZoneDifferences(permanent != state ? permanent : runtime, state));
  }
  *restored = true;
  return RemoveFile(UnderRoot(kSetBackFile));
}

int ForgetSetBack() {
  const int code = RemoveFile(UnderRoot(kSetBackFile));
  if (code != 0) APPLIANCE_ERROR(code);
  return code;
}

ServiceDirs FirewalldServiceDirs(const Backends& backends) {
  ServiceDirs dirs;
  dirs.read = backends.firewall_service_files;
  dirs.stock = backends.firewall_stock_services;
  dirs.admin = backends.firewall_admin_services;
  return dirs;
}

void FollowStartSettings(std::function<void(const SyncOutcome&, int)> hook) {
  // A server follows: its listings find firewalld's services read.
  if (hook) {
    Backends backends;
    if (ReadBackends(&backends) == 0 && backends.firewalld) {
      KeepServicesWarm(FirewalldServiceDirs(backends));
    }
  }
  Follower& f = TheFollower();
  std::lock_guard<std::mutex> calling(f.calling);
  std::lock_guard<std::mutex> lock(f.mu);
  f.hook = std::move(hook);
  if (f.started || !f.hook) return;
  f.started = true;
  OnStartSettingChange([](const std::string&) {
    Follower& f = TheFollower();
    {
      std::lock_guard<std::mutex> lock(f.mu);
      f.due = true;
    }
    f.wake.notify_all();
  });
  std::thread([] {
    Follower& f = TheFollower();
    for (;;) {
      bool sync = false;
      std::deque<std::pair<SyncOutcome, int>> told;
      {
        std::unique_lock<std::mutex> lock(f.mu);
        f.wake.wait(lock, [&f] { return f.due || !f.repairs.empty(); });
        if (f.due) {
          lock.unlock();
          std::this_thread::sleep_for(kFollowSettle);
          lock.lock();
          f.due = false;
          sync = true;
        }
        told.swap(f.repairs);
      }
      if (sync) {
        QiroRequestScope scope("");
        SyncOutcome outcome;
        int code = 0;
        if (FirewallIsLive()) code = SyncFirewall(nullptr, &outcome);
        outcome.reason = "system";
        if (outcome.changed || code != 0) told.emplace_back(outcome, code);
      }
      for (const auto& one : told) {
        std::lock_guard<std::mutex> calling(f.calling);
        std::function<void(const SyncOutcome&, int)> hook;
        {
          std::lock_guard<std::mutex> lock(f.mu);
          hook = f.hook;
        }
        if (hook) hook(one.first, one.second);
      }
    }
  }).detach();
}

void NoteRepair(const SyncOutcome& outcome) {
  Follower& f = TheFollower();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    if (!f.started || !f.hook) return;
    f.repairs.emplace_back(outcome, 0);
  }
  f.wake.notify_all();
}

}  // namespace live
}  // namespace appliance
