// The firewalld client over sd-bus.
#include "firewalld.h"

#include <string.h>
#include <systemd/sd-bus.h>

#include <algorithm>

#include "mutex.h"

namespace appliance {
namespace live {
namespace {

const char kName[] = "org.fedoraproject.FirewallD1";
const char kPath[] = "/org/fedoraproject/FirewallD1";
const char kMain[] = "org.fedoraproject.FirewallD1";
const char kConfigPath[] = "/org/fedoraproject/FirewallD1/config";
const char kConfig[] = "org.fedoraproject.FirewallD1.config";
const char kConfigZone[] = "org.fedoraproject.FirewallD1.config.zone";
// A reload rebuilds the whole rule set; firewalld may take seconds for it.
const uint64_t kCallTimeoutUsec = 30ull * 1000 * 1000;

// Frees what sd-bus hands out when the scope ends.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

// "CALL: firewalld's error". firewalld raises one exception type whose
// message starts with its own code word (INVALID_ZONE: ...), so that is kept;
// the bus's own errors keep their name (ServiceUnknown when it is not running).
std::string Describe(const char* call, const sd_bus_error& e, int r) {
  std::string text = std::string("firewalld ") + call + ": ";
  if (sd_bus_error_has_names(&e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
    text += "firewalld is not running (";
    text += e.name;
    return text + ")";
  }
  if (e.name != nullptr && strcmp(e.name, "org.fedoraproject.FirewallD1.Exception") != 0) {
    text += e.name;
    if (e.message != nullptr) text += std::string(": ") + e.message;
  } else if (e.message != nullptr) {
    text += e.message;
  } else {
    text += strerror(r < 0 ? -r : r);
  }
  return text;
}

std::string Malformed(const char* call) {
  return std::string("firewalld ") + call + ": an answer of an unexpected form";
}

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

int AppendStrings(sd_bus_message* m, const std::vector<std::string>& list) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  for (size_t i = 0; r >= 0 && i < list.size(); ++i) r = sd_bus_message_append(m, "s", list[i].c_str());
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// One dictionary entry {KEY: <as>}.
int AppendStringsEntry(sd_bus_message* m, const char* key, const std::vector<std::string>& list) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
  if (r >= 0) r = AppendStrings(m, list);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// Reads one service's settings dictionary (getServiceSettings2).
int ReadServiceSettings(sd_bus_message* m, FirewalldService* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const std::string k = key;
    char type = 0;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
    const std::string c = contents != nullptr ? contents : "";
    if ((k == "short" || k == "name" || k == "description") && c == "s") {
      const char* s = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &s)) < 0) return r;
      (k == "description" ? out->description : out->short_name) = s;
    } else if ((k == "ports" || k == "source_ports") && c == "a(ss)") {
      if ((r = sd_bus_message_enter_container(m, 'v', "a(ss)")) < 0) return r;
      if ((r = ReadPairs(m, k == "ports" ? &out->ports : &out->source_ports)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if (k == "protocols" && c == "as") {
      if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
      if ((r = ReadStrings(m, &out->protocols)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// A zone's permanent settings as firewalld answered them, kept whole so that
// an update changes only what this server owns and a rollback restores all.
struct ZoneSettings {
  Message reply;
  std::vector<std::string> services, interfaces;
};

int ReadZoneLists(sd_bus_message* m, ZoneSettings* out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const bool services = strcmp(key, "services") == 0;
    if (services || strcmp(key, "interfaces") == 0) {
      if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
      if ((r = ReadStrings(m, services ? &out->services : &out->interfaces)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  return r < 0 ? r : sd_bus_message_rewind(m, 1);
}

// Appends to `m` the settings of `from` with services and interfaces
// replaced: every other setting is copied as firewalld gave it.
int AppendZoneUpdate(sd_bus_message* m, sd_bus_message* from, const std::vector<std::string>& services,
                     const std::vector<std::string>& interfaces) {
  int r = sd_bus_message_rewind(from, 1);
  if (r >= 0) r = sd_bus_message_enter_container(from, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(from, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(from, "s", &key)) < 0) break;
    if (strcmp(key, "services") == 0 || strcmp(key, "interfaces") == 0) {
      r = sd_bus_message_skip(from, "v");
    } else {
      r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", key);
      if (r >= 0) r = sd_bus_message_copy(m, from, 0);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(from);
  }
  if (r >= 0) r = AppendStringsEntry(m, "services", services);
  if (r >= 0) r = AppendStringsEntry(m, "interfaces", interfaces);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

class Firewalld {
 public:
  std::shared_ptr<const FirewalldServices> Services(uint64_t* generation, std::string* error) {
    qiro::MutexLock lock(&mu_);
    if (!ConnectLocked(error)) return nullptr;
    if (services_ != nullptr && services_generation_ == generation_) {
      *generation = generation_;
      return services_;
    }
    const uint64_t asked = generation_;
    Message names;
    if (!CallLocked(kPath, kMain, "listServices", &names, error)) return nullptr;
    std::vector<std::string> list;
    if (ReadStrings(names.m, &list) < 0) {
      *error = Malformed("listServices");
      return nullptr;
    }
    auto services = std::make_shared<FirewalldServices>();
    services->reserve(list.size());
    for (const std::string& name : list) {
      Message settings;
      if (!CallLocked(kPath, kMain, "getServiceSettings2", &settings, error, name.c_str())) {
        return nullptr;
      }
      FirewalldService service;
      service.name = name;
      if (ReadServiceSettings(settings.m, &service) < 0) {
        *error = Malformed("getServiceSettings2");
        return nullptr;
      }
      services->push_back(std::move(service));
    }
    // A reload noticed while reading: what was read may mix two versions.
    if (ProcessLocked() && generation_ != asked) {
      *error = "firewalld reloaded while its services were read; ask again";
      return nullptr;
    }
    services_ = std::move(services);
    services_generation_ = generation_;
    *generation = generation_;
    return services_;
  }

  bool ReadZone(const std::string& zone, bool* exists, std::vector<std::string>* services,
                std::vector<std::string>* interfaces, std::string* error) {
    qiro::MutexLock lock(&mu_);
    if (!ConnectLocked(error)) return false;
    std::string path;
    ZoneSettings settings;
    if (!FindZoneLocked(zone, exists, &path, error)) return false;
    if (!*exists) return true;
    if (!ZoneSettingsLocked(path, &settings, error)) return false;
    *services = settings.services;
    *interfaces = settings.interfaces;
    return true;
  }

  bool ApplyZone(const ZoneWanted& wanted, std::string* error) {
    qiro::MutexLock lock(&mu_);
    if (!ConnectLocked(error)) return false;
    // Every service named must be one firewalld knows, before anything changes.
    Message known_reply;
    std::vector<std::string> known;
    if (!CallLocked(kConfigPath, kConfig, "getServiceNames", &known_reply, error)) return false;
    if (ReadStrings(known_reply.m, &known) < 0) {
      *error = Malformed("getServiceNames");
      return false;
    }
    for (const std::string& name : wanted.services) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        *error = "firewalld has no service \"" + name + "\"";
        return false;
      }
    }
    const bool all = wanted.interface == "all";
    const std::vector<std::string> interfaces =
        all ? std::vector<std::string>() : std::vector<std::string>{wanted.interface};
    Message default_reply;
    const char* default_zone = nullptr;
    if (!CallLocked(kPath, kMain, "getDefaultZone", &default_reply, error)) return false;
    if (sd_bus_message_read(default_reply.m, "s", &default_zone) < 0) {
      *error = Malformed("getDefaultZone");
      return false;
    }
    const std::string previous_default = default_zone;

    bool exists = false;
    std::string path;
    if (!FindZoneLocked(wanted.zone, &exists, &path, error)) return false;
    ZoneSettings before;
    if (exists) {
      if (!ZoneSettingsLocked(path, &before, error)) return false;
      if (!UpdateZoneLocked(path, before.reply.m, wanted.services, interfaces, error)) return false;
    } else if (!AddZoneLocked(wanted.zone, wanted.services, interfaces, &path, error)) {
      return false;
    }

    // The permanent zone is updated: from here on a failure undoes it.
    std::string failure;
    bool ok = CallLocked(kPath, kMain, "reload", nullptr, &failure);
    std::string wanted_default = previous_default;
    if (all) {
      wanted_default = wanted.zone;
    } else if (previous_default == wanted.zone) {
      wanted_default = wanted.other_zone;
    }
    if (ok && wanted_default != previous_default) {
      ok = CallLocked(kPath, kMain, "setDefaultZone", nullptr, &failure, wanted_default.c_str());
    }
    ++generation_;
    if (ok) return true;

    // Undone in the reverse order: the default zone first (a zone that is
    // the default cannot be removed), then the zone, then the runtime.
    std::string undo_error;
    Message now;
    const char* current = nullptr;
    bool undone = CallLocked(kPath, kMain, "getDefaultZone", &now, &undo_error) &&
                  sd_bus_message_read(now.m, "s", &current) > 0;
    if (undone && previous_default != current) {
      undone = CallLocked(kPath, kMain, "setDefaultZone", nullptr, &undo_error,
                          previous_default.c_str());
    }
    if (undone) {
      undone = exists ? UpdateZoneLocked(path, before.reply.m, before.services, before.interfaces,
                                         &undo_error)
                      : CallLocked(path.c_str(), kConfigZone, "remove", nullptr, &undo_error);
    }
    if (undone) undone = CallLocked(kPath, kMain, "reload", nullptr, &undo_error);
    *error = failure + (undone ? " (the zone's earlier settings were put back)"
                               : "; putting the zone's earlier settings back failed too: " +
                                     undo_error);
    return false;
  }

 private:
  // Takes in the signals queued on the connection; false when it is closed.
  bool ProcessLocked() REQUIRES(mu_) {
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    return r >= 0 && sd_bus_is_open(bus_) > 0;
  }

  bool ConnectLocked(std::string* error) REQUIRES(mu_) {
    if (bus_ != nullptr && ProcessLocked()) return true;
    bus_ = sd_bus_flush_close_unref(bus_);
    ++generation_;  // whatever was read before may be stale now
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      bus_ = nullptr;
      *error = std::string("cannot connect to the system bus: ") + strerror(-r);
      return false;
    }
    r = sd_bus_match_signal(bus_, nullptr, kName, kPath, kMain, "Reloaded", OnChange, this);
    if (r >= 0) {
      r = sd_bus_add_match(bus_, nullptr,
                           "type='signal',sender='org.freedesktop.DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                           "arg0='org.fedoraproject.FirewallD1'",
                           OnChange, this);
    }
    if (r < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      *error = std::string("cannot watch firewalld's signals: ") + strerror(-r);
      return false;
    }
    return true;
  }

  static int OnChange(sd_bus_message*, void* self, sd_bus_error*) NO_THREAD_SAFETY_ANALYSIS {
    // Called from sd_bus_process, under mu_.
    ++static_cast<Firewalld*>(self)->generation_;
    return 0;
  }

  // Calls MEMBER with the string arguments given; the reply in `*reply`
  // when asked for.
  template <typename... Args>
  bool CallLocked(const char* path, const char* interface, const char* member, Message* reply,
                  std::string* error, Args... args) REQUIRES(mu_) {
    Message call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, kName, path, interface, member);
    const char* strings[] = {static_cast<const char*>(args)..., nullptr};
    for (const char** arg = strings; *arg != nullptr; ++arg) {
      if (r >= 0) r = sd_bus_message_append(call.m, "s", *arg);
    }
    if (r < 0) {
      *error = std::string("firewalld ") + member + ": " + strerror(-r);
      return false;
    }
    return SendLocked(call.m, member, reply, error);
  }

  bool SendLocked(sd_bus_message* call, const char* member, Message* reply, std::string* error)
      REQUIRES(mu_) {
    Error e;
    Message answer;
    const int r = sd_bus_call(bus_, call, kCallTimeoutUsec, &e.e, &answer.m);
    if (r < 0) {
      *error = Describe(member, e.e, r);
      return false;
    }
    if (reply != nullptr) std::swap(reply->m, answer.m);
    return true;
  }

  bool FindZoneLocked(const std::string& zone, bool* exists, std::string* path, std::string* error)
      REQUIRES(mu_) {
    Message names_reply;
    std::vector<std::string> names;
    if (!CallLocked(kConfigPath, kConfig, "getZoneNames", &names_reply, error)) return false;
    if (ReadStrings(names_reply.m, &names) < 0) {
      *error = Malformed("getZoneNames");
      return false;
    }
    *exists = std::find(names.begin(), names.end(), zone) != names.end();
    if (!*exists) return true;
    Message found;
    const char* object = nullptr;
    if (!CallLocked(kConfigPath, kConfig, "getZoneByName", &found, error, zone.c_str())) {
      return false;
    }
    if (sd_bus_message_read(found.m, "o", &object) < 0) {
      *error = Malformed("getZoneByName");
      return false;
    }
    *path = object;
    return true;
  }

  bool ZoneSettingsLocked(const std::string& path, ZoneSettings* out, std::string* error)
      REQUIRES(mu_) {
    if (!CallLocked(path.c_str(), kConfigZone, "getSettings2", &out->reply, error)) return false;
    if (ReadZoneLists(out->reply.m, out) < 0) {
      *error = Malformed("getSettings2");
      return false;
    }
    return true;
  }

  bool UpdateZoneLocked(const std::string& path, sd_bus_message* from,
                        const std::vector<std::string>& services,
                        const std::vector<std::string>& interfaces, std::string* error)
      REQUIRES(mu_) {
    Message call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, kName, path.c_str(), kConfigZone,
                                           "update2");
    if (r >= 0) r = AppendZoneUpdate(call.m, from, services, interfaces);
    if (r < 0) {
      *error = std::string("firewalld update2: ") + strerror(-r);
      return false;
    }
    return SendLocked(call.m, "update2", nullptr, error);
  }

  bool AddZoneLocked(const std::string& zone, const std::vector<std::string>& services,
                     const std::vector<std::string>& interfaces, std::string* path,
                     std::string* error) REQUIRES(mu_) {
    Message call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, kName, kConfigPath, kConfig, "addZone2");
    if (r >= 0) r = sd_bus_message_append(call.m, "s", zone.c_str());
    if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
    if (r >= 0) r = AppendStringsEntry(call.m, "services", services);
    if (r >= 0) r = AppendStringsEntry(call.m, "interfaces", interfaces);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    if (r < 0) {
      *error = std::string("firewalld addZone2: ") + strerror(-r);
      return false;
    }
    Message reply;
    const char* object = nullptr;
    if (!SendLocked(call.m, "addZone2", &reply, error)) return false;
    if (sd_bus_message_read(reply.m, "o", &object) < 0) {
      *error = Malformed("addZone2");
      return false;
    }
    *path = object;
    return true;
  }

  qiro::Mutex mu_;  // a leaf: serialises every use of the connection
  sd_bus* bus_ GUARDED_BY(mu_) = nullptr;
  uint64_t generation_ GUARDED_BY(mu_) = 1;
  std::shared_ptr<const FirewalldServices> services_ GUARDED_BY(mu_);
  uint64_t services_generation_ GUARDED_BY(mu_) = 0;
};

Firewalld& TheFirewalld() {
  static Firewalld* firewalld = new Firewalld;  // used until the process ends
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
