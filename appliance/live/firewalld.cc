// The firewalld client over the shared bus helper.
#include "firewalld.h"

#include <string.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "bus.h"
#include "change_feed.h"
#include "mutex.h"
#include "qiro_changes.h"

namespace appliance {
namespace live {
namespace {

// Reads firewalld's services and changes one zone by blocking D-Bus calls. The free functions at
// the end hand over to a single Firewalld object, which holds mu_ for the length of an operation
// and sends its requests through Call; the small helpers pack arguments and unpack replies.
// Signals arrive on the bus thread and read nothing: they raise generation_, and the next Services
// call compares it with the cached list's number to decide whether to read again. Zone edits go to
// the permanent configuration first and reach the runtime by a reload, so the order of steps in
// ApplyZone matters.
const char kName[] = "org.fedoraproject.FirewallD1";
const char kPath[] = "/org/fedoraproject/FirewallD1";
const char kMain[] = "org.fedoraproject.FirewallD1";
const char kConfigPath[] = "/org/fedoraproject/FirewallD1/config";
const char kConfig[] = "org.fedoraproject.FirewallD1.config";
const char kConfigZone[] = "org.fedoraproject.FirewallD1.config.zone";
// A reload rebuilds the whole rule set; firewalld may take seconds for it.
constexpr std::chrono::milliseconds kCallTimeout{30000};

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

// Appends to `out` without clearing it. sd_bus_message_read returns a positive number for an
// element, 0 at the end of the array and a negative errno on failure, which is why r is tested
// again after the loop. The strings point into the message, so they are copied.
int ReadStrings(sd_bus_message* m, std::vector<std::string>* out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) out->emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int ReadPairs(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>* out) {
  int r = sd_bus_message_enter_container(m, 'a', "(ss)");
  if (r < 0) return r;
  const char *a = nullptr, *b = nullptr;
  while ((r = sd_bus_message_read(m, "(ss)", &a, &b)) > 0) out->emplace_back(a, b);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// One dictionary entry {KEY: <as>}.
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

// {"services": [...], "interfaces": [...]}: update2 changes only the keys
// it is given.
int AppendZoneLists(sd_bus_message* m, const std::vector<std::string>& services,
                    const std::vector<std::string>& interfaces) {
  // Both keys are sent even when a list is empty. An empty array clears that list in the zone,
  // whereas a key left out would keep its old value.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = AppendStringsEntry(m, "services", services);
  if (r >= 0) r = AppendStringsEntry(m, "interfaces", interfaces);
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// Reads one service's settings dictionary (getServiceSettings2).
int ReadServiceSettings(sd_bus_message* m, FirewalldService* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Entering returns 0 once the dictionary has no more entries, which ends the loop normally.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const std::string k = key;
    char type = 0;
    const char* contents = nullptr;
    // Peeking gives the signature inside the variant without consuming it. A known key whose value
    // has another type then falls through to the skip below instead of failing the whole read.
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    const std::string c = contents != nullptr ? contents : "";
    if ((k == "short" || k == "description") && c == "s") {
      const char* s = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &s)) < 0) return r;
      (k == "description" ? out->description : out->short_name) = s;
    } else if ((k == "ports" || k == "source_ports") && c == "a(ss)") {
      if ((r = sd_bus_message_enter_container(m, 'v', "a(ss)")) < 0) return r;
      if ((r = ReadPairs(m, k == "ports" ? &out->ports : &out->source_ports)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((k == "protocols" || k == "includes") && c == "as") {
      if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
      if ((r = ReadStrings(m, k == "protocols" ? &out->protocols : &out->includes)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    // An entry can be left only when its contents are consumed, so unknown values have to be
    // skipped, not just ignored.
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// A zone's permanent services and interfaces (getSettings2).
int ReadZoneLists(sd_bus_message* m, std::vector<std::string>* services,
                  std::vector<std::string>* interfaces) {
  // Unlike ReadServiceSettings this does not peek at the type: a list that is not "as" makes the
  // read fail. ApplyZone relies on these lists to restore a zone, so an odd value must not pass as
  // an empty one. A key that is absent leaves its vector as it was.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const bool is_services = strcmp(key, "services") == 0;
    if (is_services || strcmp(key, "interfaces") == 0) {
      if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
      if ((r = ReadStrings(m, is_services ? services : interfaces)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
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

// The process's one client of firewalld. Public methods take mu_ themselves; the private helpers
// that talk to firewalld do not, and are called with it held.
class Firewalld {
 public:
  Firewalld() : bus_(Bus::Start(Bus::Options{})) {
    // The handlers are registered in the constructor's body, when generation_ and the other
    // members are already initialised, although bus_ is started before them.
    const auto changed = [this](sd_bus_message*) { Changed(); };
    bus_->AddMatch(std::string("type='signal',sender='") + kName + "',path='" + kPath +
                       "',interface='" + kMain + "',member='Reloaded'",
                   changed);
    // The new owner is not looked at, so firewalld leaving the bus counts as a change just as its
    // return does.
    bus_->AddMatch(std::string("type='signal',sender='org.freedesktop.DBus',"
                               "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                               "arg0='") +
                       kName + "'",
                   changed);
    bus_->OnConnect([this] { Changed(); });
  }

  std::shared_ptr<const FirewalldServices> Services(uint64_t* generation, std::string* error) {
    qiro::MutexLock lock(&mu_);
    // A change noticed while reading (a reload, the first connection's
    // notice) means what was read may mix two versions: read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const uint64_t asked = generation_.load();
      // Because mu_ is held during a read, callers that arrive together wait for the first one and
      // then find its result here. They share one const snapshot, which stays valid for its
      // holders after a newer one replaces it.
      if (services_ != nullptr && services_generation_ == asked) {
        *generation = asked;
        return services_;
      }
      auto services = ReadServices(error);
      if (services == nullptr) return nullptr;
      // For example, asked is 4 and a reload raises generation_ to 5 during the read: the result
      // is dropped and the next attempt starts with asked at 5.
      if (generation_.load() != asked) continue;
      services_ = std::move(services);
      // Stores the number seen before the read, not the current one. A change that slips in after
      // the check above then makes the next call read again.
      services_generation_ = asked;
      *generation = asked;
      return services_;
    }
    *error = "firewalld kept reloading while its services were read";
    return nullptr;
  }

  bool ReadZone(const std::string& zone, bool* exists, std::vector<std::string>* services,
                std::vector<std::string>* interfaces, std::string* error) {
    // Shares the mutex with ApplyZone, so a check made in this process does not see a zone halfway
    // through an update.
    qiro::MutexLock lock(&mu_);
    std::string path;
    if (!FindZone(zone, exists, &path, error)) return false;
    // A missing zone is a successful answer: the result is true with `*exists` false, and the two
    // lists are left untouched.
    return !*exists || ZoneLists(path, services, interfaces, error);
  }

  bool ApplyZone(const ZoneWanted& wanted, std::string* error) {
    qiro::MutexLock lock(&mu_);
    // Every service named must be one firewalld knows, before anything changes.
    std::vector<std::string> known;
    // The names come from the config object, where the zone is edited, not from the runtime list
    // that Services caches.
    if (!Call(kConfigPath, kConfig, "getServiceNames", nullptr,
              [&](sd_bus_message* m) { return ReadStrings(m, &known); }, error)) {
      return false;
    }
    for (const std::string& name : wanted.services) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        *error = "firewalld has no service \"" + name + "\"";
        return false;
      }
    }
    const bool all = wanted.interface == "all";
    // With "eth0" the zone gets the list {"eth0"}; with "all" it gets an empty list, which also
    // removes interfaces bound to it earlier.
    const std::vector<std::string> interfaces =
        all ? std::vector<std::string>() : std::vector<std::string>{wanted.interface};
    std::string previous_default;
    // Must be read before anything changes, since both the choice of the new default and the undo
    // start from it.
    if (!DefaultZone(&previous_default, error)) return false;

    bool exists = false;
    std::string path;
    std::vector<std::string> old_services, old_interfaces;
    if (!FindZone(wanted.zone, &exists, &path, error)) return false;
    if (exists) {
      // Saved for the undo. If they cannot be read, the update is not attempted, as there would be
      // nothing to restore.
      if (!ZoneLists(path, &old_services, &old_interfaces, error)) return false;
      if (!Call(path.c_str(), kConfigZone, "update2",
                [&](sd_bus_message* m) { return AppendZoneLists(m, wanted.services, interfaces); },
                nullptr, error)) {
        return false;
      }
    } else if (!Call(kConfigPath, kConfig, "addZone2",
                     [&](sd_bus_message* m) {
                       // addZone2 takes the name first and the settings dictionary second.
                       const int r = sd_bus_message_append(m, "s", wanted.zone.c_str());
                       return r < 0 ? r : AppendZoneLists(m, wanted.services, interfaces);
                     },
                     [&](sd_bus_message* m) {
                       const char* object = nullptr;
                       const int r = sd_bus_message_read(m, "o", &object);
                       // The new zone's object path is kept because the undo needs it to call
                       // "remove".
                       if (r > 0) path = object;
                       return r;
                     },
                     error)) {
      return false;
    }

    // The permanent zone is updated: from here on a failure undoes it.
    std::string failure;
    // The first failure gets its own string, so that an error during the undo cannot overwrite it.
    bool ok = Call(kPath, kMain, "reload", nullptr, nullptr, &failure);
    std::string wanted_default = previous_default;
    // Say the zone is "office" and other_zone is "public". With "all" the default becomes
    // "office"; going from there to "eth0" hands it to "public". If the default is some third zone
    // and one interface is wanted, it stays and no call is made.
    if (all) {
      wanted_default = wanted.zone;
    } else if (previous_default == wanted.zone) {
      wanted_default = wanted.other_zone;
    }
    // Comes after the reload because a zone just added to the permanent configuration is not in
    // the runtime before it.
    if (ok && wanted_default != previous_default) {
      ok = Call(kPath, kMain, "setDefaultZone", Strings({wanted_default}), nullptr, &failure);
    }
    if (ok) return true;

    // Undone in the reverse order: the default zone first (the default zone
    // cannot be removed), then the zone, then the runtime.
    std::string undo_error, current;
    // Asks for the default zone instead of assuming it: a setDefaultZone call that timed out may
    // still have taken effect.
    bool undone = DefaultZone(&current, &undo_error);
    if (undone && current != previous_default) {
      undone = Call(kPath, kMain, "setDefaultZone", Strings({previous_default}), nullptr,
                    &undo_error);
    }
    // Each undo step runs only if the one before succeeded, so undo_error names the step that
    // stopped it.
    if (undone) {
      // A zone that existed gets its old lists back; one made by this call is removed.
      undone = exists ? Call(path.c_str(), kConfigZone, "update2",
                             [&](sd_bus_message* m) {
                               return AppendZoneLists(m, old_services, old_interfaces);
                             },
                             nullptr, &undo_error)
                      : Call(path.c_str(), kConfigZone, "remove", nullptr, nullptr, &undo_error);
    }
    // Without this reload the runtime could keep the settings that were just withdrawn from the
    // permanent configuration.
    if (undone) undone = Call(kPath, kMain, "reload", nullptr, nullptr, &undo_error);
    *error = failure + (undone ? " (the zone's earlier settings were put back)"
                               : "; putting the zone's earlier settings back failed too: " +
                                     undo_error);
    return false;
  }

 private:
  // Makes one call for the names and one more per service. A failure on any service discards the
  // whole list, so a partial one is never cached.
  std::shared_ptr<FirewalldServices> ReadServices(std::string* error) REQUIRES(mu_) {
    std::vector<std::string> names;
    if (!Call(kPath, kMain, "listServices", nullptr,
              [&](sd_bus_message* m) { return ReadStrings(m, &names); }, error)) {
      return nullptr;
    }
    // Sized up front, so that the reference each parser writes through stays valid.
    auto services = std::make_shared<FirewalldServices>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      FirewalldService& service = (*services)[i];
      service.name = names[i];
      if (!Call(kPath, kMain, "getServiceSettings2", Strings({names[i]}),
                [&](sd_bus_message* m) { return ReadServiceSettings(m, &service); }, error)) {
        return nullptr;
      }
    }
    return services;
  }

  // Runs on the bus thread: whatever was read of firewalld may be stale.
  void Changed() {
    // Raised before the feed is told, so that a listener calling Services at once does not get the
    // old list as current.
    ++generation_;
    NoteChanged(QIRO_CHANGED_FIREWALL);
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

  bool DefaultZone(std::string* zone, std::string* error) {
    return Call(kPath, kMain, "getDefaultZone", nullptr,
                [&](sd_bus_message* m) {
                  const char* s = nullptr;
                  const int r = sd_bus_message_read(m, "s", &s);
                  if (r > 0) *zone = s;
                  return r;
                },
                error);
  }

  bool FindZone(const std::string& zone, bool* exists, std::string* path, std::string* error) {
    std::vector<std::string> names;
    // The list of names is consulted first so that an absent zone can be told from a failed call;
    // getZoneByName answers an unknown name with an error.
    if (!Call(kConfigPath, kConfig, "getZoneNames", nullptr,
              [&](sd_bus_message* m) { return ReadStrings(m, &names); }, error)) {
      return false;
    }
    *exists = std::find(names.begin(), names.end(), zone) != names.end();
    if (!*exists) return true;
    return Call(kConfigPath, kConfig, "getZoneByName", Strings({zone}),
                [&](sd_bus_message* m) {
                  const char* object = nullptr;
                  const int r = sd_bus_message_read(m, "o", &object);
                  if (r > 0) *path = object;
                  return r;
                },
                error);
  }

  bool ZoneLists(const std::string& path, std::vector<std::string>* services,
                 std::vector<std::string>* interfaces, std::string* error) {
    return Call(path.c_str(), kConfigZone, "getSettings2", nullptr,
                [&](sd_bus_message* m) { return ReadZoneLists(m, services, interfaces); }, error);
  }

  const std::unique_ptr<Bus> bus_;
  // Atomic because the bus thread raises it without mu_, which may be held for the whole of a slow
  // firewalld call. It starts at 1, while services_generation_ starts at 0, so the two do not
  // match before the first read.
  std::atomic<uint64_t> generation_{1};
  qiro::Mutex mu_;  // serialises readers and writers of firewalld; never taken on the bus thread
  std::shared_ptr<const FirewalldServices> services_ GUARDED_BY(mu_);
  uint64_t services_generation_ GUARDED_BY(mu_) = 0;
};

Firewalld& TheFirewalld() {
  // Initialisation of a function's static is thread-safe, so simultaneous first callers get the
  // same object. It is never deleted, which keeps the `this` captured by the signal handlers
  // valid.
  static Firewalld* firewalld = new Firewalld;  // its bus thread runs until the process ends
  return *firewalld;
}

}  // namespace

std::shared_ptr<const FirewalldServices> Services(uint64_t* generation, std::string* error) {
  return TheFirewalld().Services(generation, error);
}

bool ApplyZone(const ZoneWanted& wanted, std::string* error) {
  return TheFirewalld().ApplyZone(wanted, error);
}

bool ReadZone(const std::string& zone, bool* exists, std::vector<std::string>* services,
              std::vector<std::string>* interfaces, std::string* error) {
  return TheFirewalld().ReadZone(zone, exists, services, interfaces, error);
}

}  // namespace live
}  // namespace appliance
