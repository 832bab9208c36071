// The firewalld client over the shared bus helper.
#include "firewalld.h"

#include <string.h>
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "bus.h"
#include "change_feed.h"
#include "firewalld_service_files.h"
#include "mutex.h"
#include "qiro_changes.h"

namespace appliance {
namespace live {
namespace {

const char kName[] = "org.fedoraproject.FirewallD1";
const char kPath[] = "/org/fedoraproject/FirewallD1";
const char kMain[] = "org.fedoraproject.FirewallD1";
const char kRuntimeZone[] = "org.fedoraproject.FirewallD1.zone";
const char kConfigPath[] = "/org/fedoraproject/FirewallD1/config";
const char kConfig[] = "org.fedoraproject.FirewallD1.config";
const char kConfigZone[] = "org.fedoraproject.FirewallD1.config.zone";
// A reload rebuilds the whole rule set; firewalld may take seconds for it.
constexpr std::chrono::milliseconds kCallTimeout{30000};
// Settings calls of a listing outstanding at once.
constexpr size_t kWindow = 64;
// How much earlier than systemd's stamp of firewalld's start a file must
// have been changed to count as loaded: file stamps come from a clock that
// may lag the precise one by a tick, and systemd stamps the start as it
// forks the process.
constexpr int64_t kStartMarginNs = 1000000000;
// The same for a fence's moment, and how long the folders stay quiet
// before a fence is sent, so that the last change is that much older.
constexpr int64_t kFenceMarginNs = 20000000;
constexpr int kFenceQuietMs = 30;

// "firewalld CALL: firewalld's error". firewalld raises one exception type
// whose message starts with its own code word (INVALID_ZONE: ...), so that
// is kept; the bus's own errors keep their name.
std::string Describe(const char* call, const BusResult& result) {
  std::string text = std::string("firewalld ") + call + ": ";
  // Both names mean that nobody holds firewalld's bus name, so the plain cause goes first and the
  // bus error stays in brackets: "firewalld reload: firewalld is not running
  // (org.freedesktop.DBus.Error.ServiceUnknown)".
  if (result.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      result.name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return text + "firewalld is not running (" + result.name + ")";
  }
  if (result.name == "org.fedoraproject.FirewallD1.Exception") return text + result.message;
  return text + result.Text();
}

int ReadStrv(sd_bus_message* m, std::vector<std::string>* out) {
  char** strv = nullptr;
  const int r = sd_bus_message_read_strv(m, &strv);
  for (char** p = strv; p != nullptr && *p != nullptr; ++p) {
    out->emplace_back(*p);
    free(*p);
  }
  free(strv);
  return r;
}

Bus::Parse ReadOne(char type, std::string* out) {
  return [type, out](sd_bus_message* m) {
    const char* s = nullptr;
    const int r = sd_bus_message_read_basic(m, type, &s);
    if (r > 0) *out = s;
    return r;
  };
}

void Normalise(std::vector<std::string>* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

// {KEY: <as>} and {KEY: <a(ss)>} dictionary entries.
int AppendStringsEntry(sd_bus_message* m, const char* key, const std::vector<std::string>& list) {
  // An entry nests three containers: the entry, its variant and the array. After the first failure
  // r stays negative and the remaining steps are skipped; on success the containers are closed
  // from the innermost outwards.
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
  for (size_t i = 0; r >= 0 && i < list.size(); ++i) {
    r = sd_bus_message_append(m, "s", list[i].c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r < 0 ? r : sd_bus_message_close_container(m);
}

int AppendPortsEntry(sd_bus_message* m, const std::vector<std::string>& ports) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "ports");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(ss)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(ss)");
  for (size_t i = 0; r >= 0 && i < ports.size(); ++i) {
    const size_t slash = ports[i].rfind('/');
    const std::string port = ports[i].substr(0, slash);
    const std::string protocol = slash == std::string::npos ? "tcp" : ports[i].substr(slash + 1);
    r = sd_bus_message_append(m, "(ss)", port.c_str(), protocol.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// The four lists the server sets: update2 changes only the keys it is
// given, so the zone's target, rich rules and the rest stay.
int AppendZoneLists(sd_bus_message* m, const ZoneState& state) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = AppendStringsEntry(m, "services", state.services);
  if (r >= 0) r = AppendPortsEntry(m, state.ports);
  if (r >= 0) r = AppendStringsEntry(m, "interfaces", state.interfaces);
  if (r >= 0) r = AppendStringsEntry(m, "sources", state.sources);
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// A zone's settings dictionary (getSettings2, getZoneSettings2) into its lists.
int ReadZoneLists(sd_bus_message* m, ZoneState* out) {
  PropertyMap map;
  const int r = ReadPropertyMap(m, &map);
  if (r < 0) return r;
  out->services = PropertyStrings(map, "services");
  out->interfaces = PropertyStrings(map, "interfaces");
  out->sources = PropertyStrings(map, "sources");
  out->target = PropertyString(map, "target");
  out->ports.clear();
  for (const auto& port : PropertyPairs(map, "ports")) {
    out->ports.push_back(port.first + "/" + port.second);
  }
  Normalise(&out->services);
  Normalise(&out->ports);
  Normalise(&out->interfaces);
  Normalise(&out->sources);
  return 0;
}

// One service's settings dictionary (getServiceSettings2).
int ReadServiceSettings(sd_bus_message* m, FirewalldService* out) {
  PropertyMap map;
  const int r = ReadPropertyMap(m, &map);
  if (r < 0) return r;
  out->short_name = PropertyString(map, "short");
  out->description = PropertyString(map, "description");
  out->ports = PropertyPairs(map, "ports");
  out->source_ports = PropertyPairs(map, "source_ports");
  out->protocols = PropertyStrings(map, "protocols");
  out->includes = PropertyStrings(map, "includes");
  return 0;
}

// Builds the argument writer for calls that take plain strings. The lambda owns its copies, so it
// does not depend on the caller's temporaries staying alive.
Bus::Append Strings(std::vector<std::string> args) {
  return [args = std::move(args)](sd_bus_message* m) {
    int r = 0;
    for (size_t i = 0; r >= 0 && i < args.size(); ++i) r = sd_bus_message_append(m, "s", args[i].c_str());
    return r;
  };
}

// The replies of calls sent together, gathered as they come.
struct Gathered {
  qiro::Mutex mu;
  qiro::CondVar cv{&mu};
  size_t left GUARDED_BY(mu) = 0;
  std::string error GUARDED_BY(mu);
};

class Firewalld {
 public:
  Firewalld() : bus_(Bus::Start(Bus::Options{})) {
    bus_->AddMatch(std::string("type='signal',sender='") + kName + "',path='" + kPath +
                       "',interface='" + kMain + "',member='Reloaded'",
                   [this](sd_bus_message*) {
                     // A fence answered before this signal was answered
                     // before the reload read a file (firewalld handles one
                     // message at a time, a reload whole).
                     {
                       std::lock_guard<std::mutex> lock(fence_mu_);
                       reload_bound_ns_ = std::max(reload_bound_ns_, fence_answered_ns_);
                     }
                     Changed();
                   });
    bus_->AddMatch(std::string("type='signal',sender='org.freedesktop.DBus',"
                               "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                               "arg0='") +
                       kName + "'",
                   [this](sd_bus_message*) {
                     ForgetFences();
                     Changed();
                   });
    // A new connection after the first may have missed a reload; the first
    // comes before anything was read.
    bus_->OnConnect([this] {
      if (bus_->connections() > 1) {
        ForgetFences();
        Changed();
      }
    });
  }

  // From now on the services are read again in the background at once and
  // after every change firewalld signals, so that a listing finds them read.
  void KeepWarm(const ServiceDirs& dirs) {
    {
      std::lock_guard<std::mutex> lock(warm_mu_);
      warm_dirs_ = dirs;
      warm_due_ = true;
      WatchFolders(dirs);
      if (warming_) {
        warm_wake_.notify_all();
        return;
      }
      warming_ = true;
    }
    SendFence();
    std::thread([this] {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(warm_mu_);
          warm_wake_.wait(lock, [this] { return warm_due_; });
          warm_due_ = false;
        }
        uint64_t generation = 0;
        std::string error;
        ServiceDirs dirs;
        {
          std::lock_guard<std::mutex> lock(warm_mu_);
          dirs = warm_dirs_;
        }
        Services(dirs, &generation, &error);  // a failure is met again by the listing that needs it
      }
    }).detach();
  }

  std::shared_ptr<const FirewalldServices> Services(const ServiceDirs& dirs, uint64_t* generation,
                                                    std::string* error) {
    {
      std::lock_guard<std::mutex> lock(warm_mu_);
      warm_dirs_ = dirs;
      if (warming_) WatchFolders(dirs);
    }
    qiro::MutexLock lock(&mu_);
    // A change noticed while reading (a reload, the first connection's
    // notice) means what was read may mix two versions: read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint64_t asked = generation_.load();
      if (services_ != nullptr && services_generation_ == asked) {
        *generation = asked;
        return services_;
      }
      const auto started = std::chrono::steady_clock::now();
      read_from_files_ = read_asked_ = 0;
      read_why_.clear();
      auto services = ReadServices(dirs, error);
      if (services == nullptr) return nullptr;
      // Once a firewalld load: which way the definitions came and how long
      // that took, for an administrator wondering why a listing waited.
      const double took_ms = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
      syslog(LOG_INFO,
             "firewalld: %zu service definitions read from its files, %zu asked of it, in %.1f "
             "ms%s%s",
             read_from_files_, read_asked_, took_ms, read_why_.empty() ? "" : "; files: ",
             read_why_.c_str());
      if (generation_.load() != asked) continue;
      services_ = std::move(services);
      services_generation_ = asked;
      *generation = asked;
      return services_;
    }
    *error = "firewalld kept reloading while its services were read";
    return nullptr;
  }

  bool ReadZoneState(const std::string& zone, bool runtime, ZoneState* out, std::string* error) {
    qiro::MutexLock lock(&mu_);
    return ReadStateLocked(zone, runtime, out, error);
  }

  bool SetZoneState(const std::string& zone, const ZoneState& wanted, std::string* error) {
    qiro::MutexLock lock(&mu_);
    // Every service named must be one firewalld knows, before anything changes.
    std::vector<std::string> known;
    if (!Call(kConfigPath, kConfig, "getServiceNames", nullptr,
              [&](sd_bus_message* m) { return ReadStrv(m, &known); }, error)) {
      return false;
    }
    for (const std::string& name : wanted.services) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        *error = "firewalld has no service \"" + name + "\"";
        return false;
      }
    }
    ZoneState previous, previous_runtime;
    if (!ReadStateLocked(zone, false, &previous, error) ||
        !ReadStateLocked(zone, true, &previous_runtime, error)) {
      return false;
    }
    std::string runtime_default = previous_runtime.default_zone;

    std::string failure;
    // A zone to be removed must stop being the default zone first.
    bool ok = true;
    if (!wanted.exists && runtime_default == zone && wanted.default_zone != zone) {
      ok = SetDefault(wanted.default_zone, &failure);
      if (ok) runtime_default = wanted.default_zone;
    }
    if (ok && !WriteZone(zone, previous.exists, wanted, &failure)) {
      if (runtime_default == previous.default_zone) {
        *error = failure;  // nothing was changed
        return false;
      }
      ok = false;
    }
    // The permanent zone is updated: from here on a failure undoes it. A
    // zone the runtime has is set there directly (a reload rebuilds every
    // rule and drops everyone's runtime changes); a new or removed zone
    // takes a reload.
    if (ok) ok = SetRuntime(zone, previous_runtime.exists && wanted.exists, wanted, &failure);
    if (ok && wanted.default_zone != runtime_default) ok = SetDefault(wanted.default_zone, &failure);
    if (ok) return true;

    // Undone in the reverse order: the default zone first (the default zone
    // cannot be removed), then the zone's four lists, permanent and runtime.
    std::string undo_error, current;
    bool undone = Call(kPath, kMain, "getDefaultZone", nullptr, ReadOne('s', &current),
                       &undo_error);
    if (undone && current != previous.default_zone && previous.default_zone != zone) {
      undone = SetDefault(previous.default_zone, &undo_error);
    }
    ZoneState now, now_runtime;
    if (undone) undone = ReadStateLocked(zone, false, &now, &undo_error);
    if (undone) undone = WriteZone(zone, now.exists, previous, &undo_error);
    if (undone) undone = ReadStateLocked(zone, true, &now_runtime, &undo_error);
    if (undone) {
      undone = SetRuntime(zone, previous_runtime.exists && now_runtime.exists, previous_runtime,
                          &undo_error);
    }
    if (undone && previous.default_zone == zone && previous.exists) {
      undone = SetDefault(zone, &undo_error);
    }
    *error = failure + (undone ? " (the zone's earlier settings were put back)"
                               : "; putting the zone's earlier settings back failed too: " +
                                     undo_error);
    return false;
  }

 private:
  // The moment (wall clock, ns) after which firewalld's running process
  // loaded all its configuration, or false (with `*why`) when that is not
  // known: its bus name's owner is not the main process of a systemd
  // service whose start systemd stamped. (Whether that load took the
  // administrator's files is for ServiceFiles to prove: firewalld's state
  // property needs its config action, which the server does not hold.)
  bool LoadedAfter(int64_t* ns, std::string* why) REQUIRES(mu_) {
    uint32_t pid = 0;
    BusResult r = bus_->Call(
        BusMethod{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID"},
        Strings({kName}), [&](sd_bus_message* m) { return sd_bus_message_read(m, "u", &pid); },
        kCallTimeout);
    if (!r.ok || pid == 0) {
      *why = "its process is not known: " + r.Text();
      return false;
    }
    std::string unit;
    r = bus_->Call(BusMethod{"org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                             "org.freedesktop.systemd1.Manager", "GetUnitByPID"},
                   [pid](sd_bus_message* m) { return sd_bus_message_append(m, "u", pid); },
                   ReadOne('o', &unit), kCallTimeout);
    if (!r.ok) {
      *why = "systemd does not say whose process " + std::to_string(pid) + " is: " + r.Text();
      return false;
    }
    PropertyMap props;
    r = bus_->GetAll("org.freedesktop.systemd1", unit, "org.freedesktop.systemd1.Service", &props,
                     kCallTimeout);
    // systemd stamps the main process's start as it forks it, before
    // firewalld reads a file; the stamp is of this process only when its
    // PID is the bus name's owner.
    const uint64_t started_us = PropertyUnsigned(props, "ExecMainStartTimestamp");
    if (!r.ok || PropertyUnsigned(props, "ExecMainPID") != pid || started_us == 0) {
      *why = "process " + std::to_string(pid) + " is not the main process of " + unit +
             (r.ok ? std::string() : ": " + r.Text());
      return false;
    }
    *ns = static_cast<int64_t>(started_us) * 1000 - kStartMarginNs;
    std::lock_guard<std::mutex> lock(fence_mu_);
    if (reload_bound_ns_ > 0) *ns = std::max(*ns, reload_bound_ns_ - kFenceMarginNs);
    return true;
  }

  std::shared_ptr<FirewalldServices> ReadServices(const ServiceDirs& dirs, std::string* error)
      REQUIRES(mu_) {
    std::vector<std::string> names;
    if (!Call(kPath, kMain, "listServices", nullptr,
              [&](sd_bus_message* m) { return ReadStrv(m, &names); }, error)) {
      return nullptr;
    }
    auto services = std::make_shared<FirewalldServices>(names.size());
    if (names.empty()) return services;
    for (size_t i = 0; i < names.size(); ++i) (*services)[i].name = names[i];
    // The definitions provably loaded from files are read there; the rest
    // are asked of firewalld.
    auto asked = std::make_shared<std::vector<size_t>>();
    int64_t loaded_after = 0;
    std::string why = "firewall_service_files is off";
    if (dirs.read && LoadedAfter(&loaded_after, &why)) {
      ServiceFiles files(dirs, loaded_after, names);
      why = files.Problem();
      for (size_t i = 0; i < names.size(); ++i) {
        if (!files.Read(names[i], &(*services)[i])) {
          (*services)[i] = FirewalldService();
          (*services)[i].name = names[i];
          asked->push_back(i);
        }
      }
    } else {
      for (size_t i = 0; i < names.size(); ++i) asked->push_back(i);
    }
    read_from_files_ = names.size() - asked->size();
    read_asked_ = asked->size();
    read_why_ = why;
    if (asked->empty()) return services;
    // The settings calls are sent together, kWindow at a time (the system
    // bus refuses a connection more than 128 replies outstanding), each
    // reply sending the next call: a cold listing costs a few round trips,
    // not one per service.
    auto gathered = std::make_shared<Gathered>();
    {
      qiro::MutexLock lock(&gathered->mu);
      gathered->left = asked->size();
    }
    auto next = std::make_shared<std::atomic<size_t>>(0);
    auto send = std::make_shared<std::function<void()>>();
    Bus* bus = bus_.get();
    // The chain holds itself through `send` until the last reply; it is
    // broken there, so nothing outlives the listing.
    *send = [bus, gathered, services, asked, next, send]() {
      const size_t k = next->fetch_add(1);
      if (k >= asked->size()) return;
      const size_t i = (*asked)[k];
      bus->CallAsync(
          BusMethod{kName, kPath, kMain, "getServiceSettings2"}, Strings({(*services)[i].name}),
          [gathered, services, i, send](sd_bus_message* reply, const BusResult& result) {
            std::string failure;
            if (!result.ok) {
              failure = Describe("getServiceSettings2", result) + " (" + (*services)[i].name + ")";
            } else if (ReadServiceSettings(reply, &(*services)[i]) < 0) {
              failure = "firewalld getServiceSettings2: a malformed reply for " +
                        (*services)[i].name;
            }
            bool last = false;
            {
              qiro::MutexLock lock(&gathered->mu);
              if (!failure.empty() && gathered->error.empty()) gathered->error = failure;
              last = --gathered->left == 0;
              if (last) gathered->cv.SignalAll();
            }
            if (last) {
              *send = nullptr;
            } else {
              (*send)();
            }
          },
          kCallTimeout);
    };
    // A copy starts the chain: the replies run on the bus thread and the
    // last one empties `*send`, which this thread must not read meanwhile.
    const std::function<void()> start = *send;
    for (size_t i = 0; i < std::min(kWindow, asked->size()); ++i) start();
    const auto deadline = std::chrono::steady_clock::now() + kCallTimeout + std::chrono::seconds(2);
    qiro::MutexLock lock(&gathered->mu);
    while (gathered->left > 0) {
      if (!gathered->cv.WaitUntil(&gathered->mu, deadline) && gathered->left > 0) {
        *error = "firewalld getServiceSettings2: no reply within " +
                 std::to_string(kCallTimeout.count()) + " ms";
        return nullptr;
      }
    }
    if (!gathered->error.empty()) {
      *error = gathered->error;
      return nullptr;
    }
    return services;
  }

  bool ReadStateLocked(const std::string& zone, bool runtime, ZoneState* out, std::string* error)
      REQUIRES(mu_) {
    *out = ZoneState();
    std::vector<std::string> names;
    if (runtime) {
      if (!Call(kPath, kRuntimeZone, "getZones", nullptr,
                [&](sd_bus_message* m) { return ReadStrv(m, &names); }, error) ||
          !Call(kPath, kMain, "getDefaultZone", nullptr, ReadOne('s', &out->default_zone),
                error)) {
        return false;
      }
      out->exists = std::find(names.begin(), names.end(), zone) != names.end();
      return !out->exists ||
             Call(kPath, kRuntimeZone, "getZoneSettings2", Strings({zone}),
                  [&](sd_bus_message* m) { return ReadZoneLists(m, out); }, error);
    }
    // setDefaultZone changes firewalld.conf and the runtime at once; the
    // runtime's answer is the permanent one too.
    if (!Call(kPath, kMain, "getDefaultZone", nullptr, ReadOne('s', &out->default_zone), error)) {
      return false;
    }
    std::string path;
    if (!FindZone(zone, &out->exists, &path, error)) return false;
    return !out->exists || Call(path.c_str(), kConfigZone, "getSettings2", nullptr,
                                [&](sd_bus_message* m) { return ReadZoneLists(m, out); }, error);
  }

  // The permanent step: update2 of an existing zone, addZone2 of a new one,
  // remove of one no longer wanted.
  bool WriteZone(const std::string& zone, bool exists, const ZoneState& wanted,
                 std::string* error) REQUIRES(mu_) {
    if (!exists && !wanted.exists) return true;
    if (!exists) {
      return Call(kConfigPath, kConfig, "addZone2",
                  [&](sd_bus_message* m) {
                    const int r = sd_bus_message_append(m, "s", zone.c_str());
                    return r < 0 ? r : AppendZoneLists(m, wanted);
                  },
                  nullptr, error);
    }
    bool found = false;
    std::string path;
    if (!FindZone(zone, &found, &path, error)) return false;
    if (!wanted.exists) return Call(path.c_str(), kConfigZone, "remove", nullptr, nullptr, error);
    return Call(path.c_str(), kConfigZone, "update2",
                [&](sd_bus_message* m) { return AppendZoneLists(m, wanted); }, nullptr, error);
  }

  // The runtime zone: its four lists set in place (`in_place`), or the
  // whole runtime made the permanent configuration again by a reload.
  bool SetRuntime(const std::string& zone, bool in_place, const ZoneState& lists,
                  std::string* error) REQUIRES(mu_) {
    if (!in_place) return Call(kPath, kMain, "reload", nullptr, nullptr, error);
    return Call(kPath, kRuntimeZone, "setZoneSettings2",
                [&](sd_bus_message* m) {
                  const int r = sd_bus_message_append(m, "s", zone.c_str());
                  return r < 0 ? r : AppendZoneLists(m, lists);
                },
                nullptr, error);
  }

  bool SetDefault(const std::string& zone, std::string* error) {
    return Call(kPath, kMain, "setDefaultZone", Strings({zone}), nullptr, error);
  }

  // A fence: a call firewalld answers in turn with everything else, sent
  // at a moment after every change of its folders seen so far. Its answer
  // coming before a Reloaded signal shows the reload read its files after
  // that moment, so that files changed before it count (LoadedAfter). One
  // is in flight at a time; a change meanwhile sends another after it.
  void SendFence() {
    {
      std::lock_guard<std::mutex> lock(fence_mu_);
      if (fence_in_flight_) {
        fence_again_ = true;
        return;
      }
      fence_in_flight_ = true;
    }
    const int64_t sent = NowNs();
    bus_->CallAsync(BusMethod{kName, kPath, "org.freedesktop.DBus.Peer", "Ping"}, nullptr,
                    [this, sent](sd_bus_message*, const BusResult& result) {
                      bool again = false;
                      {
                        std::lock_guard<std::mutex> lock(fence_mu_);
                        fence_in_flight_ = false;
                        if (result.ok) fence_answered_ns_ = std::max(fence_answered_ns_, sent);
                        again = fence_again_;
                        fence_again_ = false;
                      }
                      if (again) SendFence();
                    },
                    kCallTimeout);
  }

  // Another firewalld process, or a connection that may have missed
  // signals: only its own start (and later fences) tell of its loads.
  void ForgetFences() {
    std::lock_guard<std::mutex> lock(fence_mu_);
    fence_answered_ns_ = 0;
    reload_bound_ns_ = 0;
  }

  // Sends a fence after each change of the folders watched (inotify), on a
  // thread of its own for the process's life, started by the first call;
  // each call adds `dirs` to the folders watched. A fence only ever moves
  // the bound forward to a sound moment, so a folder not watched just has
  // its changes count later (after firewalld's next start).
  void WatchFolders(const ServiceDirs& dirs) {  // warm_mu_ held
    if (!dirs.read || (watch_fd_ >= 0 && dirs == watched_)) return;
    if (watch_fd_ < 0) {
      watch_fd_ = inotify_init1(IN_CLOEXEC);
      if (watch_fd_ < 0) return;
      std::thread([this, fd = watch_fd_] {
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
          const ssize_t n = read(fd, buffer, sizeof(buffer));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          // The changes' burst over (the folders quiet for kFenceQuietMs).
          struct pollfd p = {fd, POLLIN, 0};
          while (poll(&p, 1, kFenceQuietMs) != 0) {
            if (read(fd, buffer, sizeof(buffer)) <= 0 && errno != EINTR) break;
          }
          SendFence();
        }
      }).detach();
    }
    const uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                             IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    inotify_add_watch(watch_fd_, dirs.stock.c_str(), kEvents);
    inotify_add_watch(watch_fd_, dirs.admin.c_str(), kEvents);
    watched_ = dirs;
  }

  static int64_t NowNs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  // Runs on the bus thread: whatever was read of firewalld may be stale.
  void Changed() {
    ++generation_;
    NoteChanged(QIRO_CHANGED_FIREWALL);
    std::lock_guard<std::mutex> lock(warm_mu_);
    if (warming_) {
      warm_due_ = true;
      warm_wake_.notify_all();
    }
  }

  bool Call(const char* path, const char* interface, const char* member, const Bus::Append& append,
            const Bus::Parse& parse, std::string* error) {
    // The time limit applies to each call, so an operation made of several can take longer than 30
    // seconds. `*error` is written only on failure.
    const BusResult result =
        bus_->Call(BusMethod{kName, path, interface, member}, append, parse, kCallTimeout);
    if (!result.ok) *error = Describe(member, result);
    return result.ok;
  }

  bool FindZone(const std::string& zone, bool* exists, std::string* path, std::string* error) {
    std::vector<std::string> names;
    if (!Call(kConfigPath, kConfig, "getZoneNames", nullptr,
              [&](sd_bus_message* m) { return ReadStrv(m, &names); }, error)) {
      return false;
    }
    *exists = std::find(names.begin(), names.end(), zone) != names.end();
    if (!*exists) return true;
    return Call(kConfigPath, kConfig, "getZoneByName", Strings({zone}), ReadOne('o', path), error);
  }

  const std::unique_ptr<Bus> bus_;
  std::atomic<uint64_t> generation_{1};
  qiro::Mutex mu_;  // serialises readers and writers of firewalld; never taken on the bus thread
  std::shared_ptr<const FirewalldServices> services_ GUARDED_BY(mu_);
  uint64_t services_generation_ GUARDED_BY(mu_) = 0;
  // How the last read went, for its log line.
  size_t read_from_files_ GUARDED_BY(mu_) = 0;
  size_t read_asked_ GUARDED_BY(mu_) = 0;
  std::string read_why_ GUARDED_BY(mu_);
  // The background reader (KeepWarm); a leaf lock, taken on the bus thread.
  std::mutex warm_mu_;
  std::condition_variable warm_wake_;
  bool warming_ = false;
  bool warm_due_ = false;
  ServiceDirs warm_dirs_;  // the folders the last listing named
  int watch_fd_ = -1;      // the folders' inotify (WatchFolders)
  ServiceDirs watched_;    // the folders last added to it
  // The fences (SendFence); a leaf lock, taken on the bus thread too.
  std::mutex fence_mu_;
  bool fence_in_flight_ = false;
  bool fence_again_ = false;
  int64_t fence_answered_ns_ = 0;  // when the latest answered fence was sent
  int64_t reload_bound_ns_ = 0;    // a moment before the last load began, from fences
};

Firewalld& TheFirewalld() {
  // Initialisation of a function's static is thread-safe, so simultaneous first callers get the
  // same object. It is never deleted, which keeps the `this` captured by the signal handlers
  // valid.
  static Firewalld* firewalld = new Firewalld;  // its bus thread runs until the process ends
  return *firewalld;
}

}  // namespace

std::shared_ptr<const FirewalldServices> Services(const ServiceDirs& dirs, uint64_t* generation,
                                                  std::string* error) {
  return TheFirewalld().Services(dirs, generation, error);
}

void KeepServicesWarm(const ServiceDirs& dirs) { TheFirewalld().KeepWarm(dirs); }

bool ReadZoneState(const std::string& zone, bool runtime, ZoneState* out, std::string* error) {
  return TheFirewalld().ReadZoneState(zone, runtime, out, error);
}

bool SetZoneState(const std::string& zone, const ZoneState& wanted, std::string* error) {
  return TheFirewalld().SetZoneState(zone, wanted, error);
}

}  // namespace live
}  // namespace appliance
