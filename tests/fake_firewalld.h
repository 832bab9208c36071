// A small firewalld of the tests' own, on a private bus daemon: permanent
// and runtime zones, the default zone, services, reload, refusals armed per
// method, and a kill of the caller right after a chosen step. Its
// connection is served on a thread of its own; the test reads and changes
// it through Run(). For tests and benchmarks only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/bus.h"

namespace fake_firewalld {

using Strings = std::vector<std::string>;

// The two fixed paths are served by OnMain and OnConfig. kZonePrefix is a parent path: ZonePath
// appends a number to it, giving ".../config/zone/0", and OnZone answers for whatever lies under
// it.
constexpr char kMainPath[] = "/org/fedoraproject/FirewallD1";
constexpr char kConfigPath[] = "/org/fedoraproject/FirewallD1/config";
constexpr char kZonePrefix[] = "/org/fedoraproject/FirewallD1/config/zone";
// Every error these handlers reply with has this one D-Bus name. The kind of error stands at the
// start of the message text, as in "INVALID_ZONE: dmz", so a client has to read the text to tell
// them apart.
constexpr char kException[] = "org.fedoraproject.FirewallD1.Exception";

// One zone's entries. Ports are held as "port/protocol" strings such as "443/tcp", the form that
// AppendPorts splits and ReadZone builds. Lists that came through ReadZone are sorted and free of
// duplicates.
struct Lists {
  Strings services, ports, interfaces, sources;
};

// A service's whole definition, as getServiceSettings2 sends it (empty
// fields left out, as firewalld does).
struct Definition {
  std::string short_name, description;
  // Each pair is port then protocol. AnswerSettings joins them with a slash so that AppendPorts
  // can serve both this form and the one in Lists.
  std::vector<std::pair<std::string, std::string>> ports, source_ports;
  Strings protocols, includes;
};

// Sorting has to come first, since std::unique drops only equal neighbours: b, a, b becomes a, b,
// b and then a, b.
inline void Sort(Strings* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

// Writes one dictionary entry, key to variant of string array, so the caller must already have an
// a{sv} array open on `m`. An empty list still writes the entry, with an empty array in it. The
// containers are closed innermost first, and the result is that of the last close only.
inline int AppendStrings(sd_bus_message* m, const char* key, const Strings& list) {
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", key);
  sd_bus_message_open_container(m, 'v', "as");
  sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& s : list) sd_bus_message_append(m, "s", s.c_str());
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  return sd_bus_message_close_container(m);
}

inline int AppendPorts(sd_bus_message* m, const char* key, const Strings& ports) {
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", key);
  sd_bus_message_open_container(m, 'v', "a(ss)");
  sd_bus_message_open_container(m, 'a', "(ss)");
  for (const std::string& p : ports) {
    // Splits at the first slash: "5000-5010/udp" goes out as ("5000-5010", "udp"). Entries need
    // the slash; without one both halves would be the whole string.
    const size_t slash = p.find('/');
    sd_bus_message_append(m, "(ss)", p.substr(0, slash).c_str(), p.substr(slash + 1).c_str());
  }
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  return sd_bus_message_close_container(m);
}

// A zone's settings as firewalld sends them, with keys the client skips.
inline void AppendZone(sd_bus_message* m, const Lists& l) {
  sd_bus_message_open_container(m, 'a', "{sv}");
  sd_bus_message_append(m, "{sv}", "target", "s", "default");
  AppendStrings(m, "services", l.services);
  AppendPorts(m, "ports", l.ports);
  AppendStrings(m, "interfaces", l.interfaces);
  AppendStrings(m, "sources", l.sources);
  sd_bus_message_append(m, "{sv}", "forward", "b", 1);
  sd_bus_message_close_container(m);
}

// Reads the keys update2 or addZone2 was given into `*l`.
inline int ReadZone(sd_bus_message* m, Lists* l) {
  appliance::live::PropertyMap map;
  const int r = appliance::live::ReadPropertyMap(m, &map);
  if (r < 0) return r;
  if (map.count("services")) l->services = appliance::live::PropertyStrings(map, "services");
  if (map.count("interfaces")) l->interfaces = appliance::live::PropertyStrings(map, "interfaces");
  if (map.count("sources")) l->sources = appliance::live::PropertyStrings(map, "sources");
  if (map.count("ports")) {
    // The other lists are assigned whole, but this one is built by push_back, so the old ports
    // have to go first.
    l->ports.clear();
    for (const auto& p : appliance::live::PropertyPairs(map, "ports")) {
      l->ports.push_back(p.first + "/" + p.second);
    }
  }
  Sort(&l->services);
  Sort(&l->ports);
  Sort(&l->interfaces);
  Sort(&l->sources);
  return 0;
}

// org.fedoraproject.FirewallD1 as far as the backend uses it: permanent and
// runtime zones, the default zone, services, reload. Served on a thread of
// its own; the test reads and changes it through Run().
class FakeFirewalld {
 public:
  struct State {
    // Calls on the config and zone objects change `permanent` only, and setZoneSettings2 changes
    // `runtime` only. A reload copies the first over the second.
    std::map<std::string, Lists> permanent, runtime;
    std::string default_zone = "public";
    std::map<std::string, std::string> services;  // name -> its one tcp port
    // Used only for a name that is also in `services`, because AnswerSettings looks there first
    // and refuses names it doesn't find.
    std::map<std::string, Definition> defined;     // name -> its definition instead
    std::map<std::string, int> settings_asked;     // name -> getServiceSettings2 calls
    // Counts down by one per refusal: with {"reload", 2} the first two reloads are refused and the
    // third goes through.
    std::map<std::string, int> refuse_next;       // member -> calls still to refuse
    // Raised on arrival, before Refused is asked, so refused calls are counted too. The three
    // objects share this map, keyed by the member name alone.
    std::map<std::string, int> calls;             // member -> calls answered
    bool defer_settings = false;  // getServiceSettings2 answered in bursts
    // SIGKILL to kill_pid once kill_after has been done (not before it is
    // answered): the caller dies right after that step.
    std::string kill_after;
    // 0 means no kill is armed. MaybeKill sets it back to 0, so one arming kills once.
    pid_t kill_pid = 0;
    size_t most_outstanding = 0;  // the most settings calls waiting at once
  };

  // The objects are registered before the name is requested, so a client that sees the name appear
  // finds them in place. The request goes through Run because by then the connection belongs to
  // the thread. If the bus can't be started, no thread is created and no name is taken.
  explicit FakeFirewalld(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // Makes the connection introduce itself to the daemon with Hello, which is needed to get a
    // unique name and later to own a well-known one.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object(bus_, nullptr, kMainPath, OnMain, this);
    sd_bus_add_object(bus_, nullptr, kConfigPath, OnConfig, this);
    // A fallback covers all paths below the prefix, so zones added later need no registration of
    // their own.
    sd_bus_add_fallback(bus_, nullptr, kZonePrefix, OnZone, this);
    thread_ = std::thread([this] {
      while (!stop_) {
        // Handles messages until none is left, so that deferred calls sent together are all
        // gathered before AnswerDeferred looks at them.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        AnswerDeferred();
        RunQueued();
        // Waits at most 20 ms (the unit is microseconds). Neither Run nor the destructor wakes the
        // bus, so this bounds how long queued work or a stop goes unnoticed when no messages come.
        sd_bus_wait(bus_, 20000);
      }
    });
    Run([this](State&) { sd_bus_request_name(bus_, "org.fedoraproject.FirewallD1", 0); });
  }
  ~FakeFirewalld() {
    stop_ = true;
    // The loop uses `bus_` until it ends, so the thread must be joined before the connection is
    // released. With a failed start there is no thread to join.
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  // Runs `work` on the serving thread and blocks until it is done, which is why `state_` needs no
  // lock. The queued function refers to this call's own locals, so Run must not return earlier.
  // Never call it from the serving thread, for instance inside another `work`: it would wait for
  // itself.
  void Run(const std::function<void(State&)>& work) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back([&] {
        work(state_);
        done = true;
      });
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Signals Reloaded, as firewalld does after a reload: clients read again.
  void SignalReloaded() {
    Run([this](State&) {
      sd_bus_emit_signal(bus_, kMainPath, "org.fedoraproject.FirewallD1", "Reloaded", "");
    });
  }

 private:
  void RunQueued() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taking the whole queue out under the lock lets the work run without holding `mu_`, so
      // other threads can queue more meanwhile.
      work.swap(queue_);
    }
    for (auto& w : work) w();
    // Reached on each pass of the loop, work or not, so replies and signals queued by the handlers
    // also leave before the wait.
    sd_bus_flush(bus_);
  }

  // Deferred settings calls are answered once 16 wait or none came for
  // 50 ms: a client that sends them together is seen with many waiting
  // however slowly it is scheduled, one that waits for each with one.
  void AnswerDeferred() {
    if (deferred_.empty()) return;
    // With 3 calls waiting and the last one 20 ms old, nothing happens yet; once 50 ms have
    // passed, all 3 are answered and most_outstanding is at least 3. With 16 waiting the answers
    // go out at once. More than 16 can be waiting, since the loop takes in all pending messages
    // first.
    const auto quiet = std::chrono::steady_clock::now() - last_deferred_;
    if (deferred_.size() < 16 && quiet < std::chrono::milliseconds(50)) return;
    state_.most_outstanding = std::max(state_.most_outstanding, deferred_.size());
    for (sd_bus_message* m : deferred_) {
      AnswerSettings(m);
      // Gives back the reference OnMain took when it deferred the call.
      sd_bus_message_unref(m);
    }
    deferred_.clear();
  }

  // Answers one getServiceSettings2 call, either directly from OnMain or later from
  // AnswerDeferred. A service with an entry in `defined` is sent from that, any other gets a
  // made-up record around its single tcp port. Only calls for known services count in
  // settings_asked.
  void AnswerSettings(sd_bus_message* m) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    const auto it = state_.services.find(name != nullptr ? name : "");
    if (it == state_.services.end()) {
      sd_bus_reply_method_errorf(m, kException, "INVALID_SERVICE: %s", name);
      return;
    }
    ++state_.settings_asked[it->first];
    sd_bus_message* reply = nullptr;
    const auto defined = state_.defined.find(it->first);
    if (defined != state_.defined.end()) {
      const Definition& d = defined->second;
      sd_bus_message_new_method_return(m, &reply);
      sd_bus_message_open_container(reply, 'a', "{sv}");
      if (!d.short_name.empty()) sd_bus_message_append(reply, "{sv}", "short", "s", d.short_name.c_str());
      if (!d.description.empty()) {
        sd_bus_message_append(reply, "{sv}", "description", "s", d.description.c_str());
      }
      Strings ports, source_ports;
      for (const auto& p : d.ports) ports.push_back(p.first + "/" + p.second);
      for (const auto& p : d.source_ports) source_ports.push_back(p.first + "/" + p.second);
      if (!ports.empty()) AppendPorts(reply, "ports", ports);
      if (!source_ports.empty()) AppendPorts(reply, "source_ports", source_ports);
      if (!d.protocols.empty()) AppendStrings(reply, "protocols", d.protocols);
      if (!d.includes.empty()) AppendStrings(reply, "includes", d.includes);
      sd_bus_message_append(reply, "{sv}", "version", "s", "1.0");
      sd_bus_message_close_container(reply);
      // With no bus given, sd-bus sends the message on the connection it was created for.
      sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return;
    }
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "{sv}");
    sd_bus_message_append(reply, "{sv}", "short", "s", ("Short " + it->first).c_str());
    // Longer than the record's field: the listing cuts it after a word.
    std::string description = "The service " + it->first + ".";
    while (description.size() < 200) description += " More words about it.";
    // For "http" the text starts at 17 characters and grows by 21 a time: after eight additions it
    // has 185, after nine 206, which ends the loop.
    sd_bus_message_append(reply, "{sv}", "description", "s", description.c_str());
    AppendPorts(reply, "ports", {it->second + "/tcp"});
    // Sends the key with an empty array, whereas the branch for `defined` leaves empty fields out,
    // so clients meet both forms.
    AppendStrings(reply, "protocols", {});
    sd_bus_message_close_container(reply);
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
  }

  // Handlers call this after changing the state and before replying, so the change stands while
  // the caller dies without having seen an answer.
  void MaybeKill(const std::string& member) {
    if (state_.kill_pid > 0 && member == state_.kill_after) {
      kill(state_.kill_pid, SIGKILL);
      state_.kill_pid = 0;
    }
  }

  // The refusal armed for `member`, if any: answered as firewalld does.
  bool Refused(sd_bus_message* m, const std::string& member) {
    auto it = state_.refuse_next.find(member);
    if (it == state_.refuse_next.end() || it->second == 0) return false;
    --it->second;
    sd_bus_reply_method_errorf(m, kException, "COMMAND_FAILED: %s refused by the test",
                               member.c_str());
    return true;
  }

  // ZONE_CONFLICT when another zone binds one of the interfaces.
  bool Conflict(sd_bus_message* m, const std::string& zone, const Lists& l) {
    for (const auto& other : state_.permanent) {
      if (other.first == zone) continue;
      for (const std::string& i : l.interfaces) {
        if (std::find(other.second.interfaces.begin(), other.second.interfaces.end(), i) !=
            other.second.interfaces.end()) {
          sd_bus_reply_method_errorf(m, kException, "ZONE_CONFLICT: '%s' already bound to '%s'",
                                     i.c_str(), other.first.c_str());
          return true;
        }
      }
    }
    return false;
  }

  // Numbers zones in the order they are first asked for: 0, then 1, and so on. Numbers are never
  // given back, so a zone that is removed and added again under the same name keeps its path.
  std::string ZonePath(const std::string& zone) {
    auto it = ids_.find(zone);
    if (it == ids_.end()) it = ids_.emplace(zone, static_cast<int>(ids_.size())).first;
    return std::string(kZonePrefix) + "/" + std::to_string(it->second);
  }

  // The 1 returned tells sd-bus that the call has been handled; after a 0 it would go on looking
  // and finally answer with an unknown method error.
  static int ReplyStrings(sd_bus_message* m, const Strings& list) {
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& s : list) sd_bus_message_append(reply, "s", s.c_str());
    sd_bus_message_close_container(reply);
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }

  static int ReplyZone(sd_bus_message* m, const Lists& l) {
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    AppendZone(reply, l);
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }

  // Serves the runtime side. The interface of a call isn't checked, only its member. Each call is
  // counted, then may be refused, and only then is acted on; a member not listed here falls
  // through to 0.
  static int OnMain(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeFirewalld*>(userdata);
    State& st = self->state_;
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    ++st.calls[member];
    if (self->Refused(m, member)) return 1;
    if (member == "listServices") {
      Strings names;
      for (const auto& s : st.services) names.push_back(s.first);
      return ReplyStrings(m, names);
    }
    if (member == "getServiceSettings2") {
      if (st.defer_settings) {
        // sd-bus drops its own reference when the handler returns, so the message needs another to
        // outlive it. Returning 1 without a reply leaves the caller waiting until AnswerDeferred
        // gets to it.
        self->deferred_.push_back(sd_bus_message_ref(m));
        self->last_deferred_ = std::chrono::steady_clock::now();
      } else {
        self->AnswerSettings(m);
      }
      return 1;
    }
    if (member == "getDefaultZone") return sd_bus_reply_method_return(m, "s", st.default_zone.c_str());
    if (member == "setDefaultZone") {
      const char* zone = nullptr;
      sd_bus_message_read(m, "s", &zone);
      // Checks the runtime zones, so a zone just added to the permanent ones can't become the
      // default until after a reload.
      if (st.runtime.count(zone) == 0) {
        return sd_bus_reply_method_errorf(m, kException, "INVALID_ZONE: %s", zone);
      }
      st.default_zone = zone;
      self->MaybeKill(member);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "reload") {
      // Copied before Reloaded is sent, so a client that reads again on the signal gets the new
      // zones. Changes made only at runtime are lost here. The signal goes out ahead of the reply
      // to the caller.
      st.runtime = st.permanent;
      sd_bus_emit_signal(self->bus_, kMainPath, "org.fedoraproject.FirewallD1", "Reloaded", "");
      self->MaybeKill(member);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "getZones") {
      Strings names;
      for (const auto& z : st.runtime) names.push_back(z.first);
      return ReplyStrings(m, names);
    }
    if (member == "setZoneSettings2") {
      const char* zone = nullptr;
      sd_bus_message_read(m, "s", &zone);
      if (st.runtime.count(zone) == 0) {
        return sd_bus_reply_method_errorf(m, kException, "INVALID_ZONE: %s", zone);
      }
      // Starts from the present settings so that lists missing from the message are kept. The
      // result goes to `runtime` alone and lasts until the next reload.
      Lists l = st.runtime[zone];
      ReadZone(m, &l);
      st.runtime[zone] = l;
      self->MaybeKill(member);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "getZoneSettings2") {
      const char* zone = nullptr;
      sd_bus_message_read(m, "s", &zone);
      if (st.runtime.count(zone) == 0) {
        return sd_bus_reply_method_errorf(m, kException, "INVALID_ZONE: %s", zone);
      }
      return ReplyZone(m, st.runtime[zone]);
    }
    return 0;
  }

  // Serves the permanent side: zone names and lookups come from `permanent`, and a zone added here
  // isn't seen by getZones until a reload.
  static int OnConfig(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeFirewalld*>(userdata);
    State& st = self->state_;
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    ++st.calls[member];
    if (self->Refused(m, member)) return 1;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
      // Answers with the default zone whichever property was asked for.
      return sd_bus_reply_method_return(m, "v", "s", st.default_zone.c_str());
    }
    if (member == "getServiceNames") {
      Strings names;
      for (const auto& s : st.services) names.push_back(s.first);
      return ReplyStrings(m, names);
    }
    if (member == "getZoneNames") {
      Strings names;
      for (const auto& z : st.permanent) names.push_back(z.first);
      return ReplyStrings(m, names);
    }
    if (member == "getZoneByName") {
      const char* zone = nullptr;
      sd_bus_message_read(m, "s", &zone);
      if (st.permanent.count(zone) == 0) {
        return sd_bus_reply_method_errorf(m, kException, "INVALID_ZONE: %s", zone);
      }
      return sd_bus_reply_method_return(m, "o", self->ZonePath(zone).c_str());
    }
    if (member == "addZone2") {
      const char* zone = nullptr;
      sd_bus_message_read(m, "s", &zone);
      Lists l;
      ReadZone(m, &l);
      // Both the name and the interfaces are checked before anything is stored, so a refused
      // addZone2 leaves the permanent zones as they were.
      if (st.permanent.count(zone) != 0) {
        return sd_bus_reply_method_errorf(m, kException, "NAME_CONFLICT: %s", zone);
      }
      if (self->Conflict(m, zone, l)) return 1;
      st.permanent[zone] = l;
      self->MaybeKill(member);
      return sd_bus_reply_method_return(m, "o", self->ZonePath(zone).c_str());
    }
    return 0;
  }

  static int OnZone(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeFirewalld*>(userdata);
    State& st = self->state_;
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    std::string zone;
    // Finds the zone by building each known path again and comparing. ZonePath adds nothing to
    // `ids_` here, as every name it is given is already in it. A path never handed out leaves
    // `zone` empty.
    for (const auto& id : self->ids_) {
      if (self->ZonePath(id.first) == sd_bus_message_get_path(m)) zone = id.first;
    }
    ++st.calls[member];
    if (self->Refused(m, member)) return 1;
    // Also catches a zone that has been removed: its number is still in `ids_`, but its settings
    // are gone.
    if (st.permanent.count(zone) == 0) {
      return sd_bus_reply_method_errorf(m, kException, "INVALID_ZONE: %s", zone.c_str());
    }
    if (member == "getSettings2") return ReplyZone(m, st.permanent[zone]);
    if (member == "update2") {
      // A copy, so that a conflict leaves the stored zone alone and lists not sent are kept: a
      // zone with ssh and 80/tcp that is updated with services http alone ends with http and
      // 80/tcp.
      Lists l = st.permanent[zone];
      ReadZone(m, &l);
      if (self->Conflict(m, zone, l)) return 1;
      st.permanent[zone] = l;
      self->MaybeKill(member);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "remove") {
      // The runtime zone stays until the next reload.
      st.permanent.erase(zone);
      return sd_bus_reply_method_return(m, "");
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  // Each entry holds a reference that AnswerDeferred releases.
  std::vector<sd_bus_message*> deferred_;  // the fake's thread only
  std::chrono::steady_clock::time_point last_deferred_;  // the same
  std::map<std::string, int> ids_;         // the fake's thread only
  State state_;                            // the fake's thread only
};

// systemd as far as the firewalld backend asks it who firewalld is: the
// unit of a PID (always firewalld.service) and that unit's main PID and
// the wall-clock time (µs) systemd stamped its start with. On the same
// private bus, for the time it lives; tests set the two values.
class FakeFirewalldUnit {
 public:
  // The objects and the name are set up before the thread starts, so the constructor has the
  // connection to itself until then and needs no queue. If the bus can't be started, it returns
  // with no thread running.
  FakeFirewalldUnit(const std::string& address, uint32_t main_pid, uint64_t started_us)
      : main_pid_(main_pid), started_us_(started_us) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object(bus_, nullptr, "/org/freedesktop/systemd1", OnManager, this);
    sd_bus_add_object(bus_, nullptr, kUnit, OnUnit, this);
    sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeFirewalldUnit() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  // Atomic because tests may set them while the thread is serving. OnUnit loads them for each
  // GetAll, so a new value shows at the next read; no change signal is sent.
  std::atomic<uint32_t> main_pid_;
  std::atomic<uint64_t> started_us_;

 private:
  // Object paths can't hold a dot, so it is escaped as "_2e", its hexadecimal code: this is
  // firewalld.service.
  static constexpr const char* kUnit = "/org/freedesktop/systemd1/unit/firewalld_2eservice";

  static int OnManager(sd_bus_message* m, void*, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager", "GetUnitByPID")) {
      return 0;
    }
    return sd_bus_reply_method_return(m, "o", kUnit);
  }
  // Sends both properties whichever interface GetAll names. The types matter to clients: the PID
  // is a 32-bit "u", the time a 64-bit "t".
  static int OnUnit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeFirewalldUnit*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll")) return 0;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "{sv}");
    sd_bus_message_append(reply, "{sv}", "ExecMainPID", "u", self->main_pid_.load());
    sd_bus_message_append(reply, "{sv}", "ExecMainStartTimestamp", "t", self->started_us_.load());
    sd_bus_message_close_container(reply);
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }

  sd_bus* bus_ = nullptr;
  std::thread thread_;
  // Looked at between waits of at most 20 ms, which is about how long the destructor may block on
  // an idle bus.
  std::atomic<bool> stop_{false};
};

}  // namespace fake_firewalld
