// The live firewall against a small firewalld of the test's own on a private
// bus daemon: the services listed with their settings asked for together, a
// zone set in every step or put back as it was when a step is refused, the
// administrator's services and ports kept, the server's own port kept open,
// the former default zone's services carried over when the zone takes over,
// a set-back that restores exactly the recorded state, and a repair of a
// firewalld that differs from the stored settings. The container tests check
// the same against the real firewalld.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/bus.h"
#include "live/firewalld.h"
#include "qiro_firewall.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

using appliance::live::ZoneState;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

const char kMainPath[] = "/org/fedoraproject/FirewallD1";
const char kConfigPath[] = "/org/fedoraproject/FirewallD1/config";
const char kZonePrefix[] = "/org/fedoraproject/FirewallD1/config/zone";
const char kException[] = "org.fedoraproject.FirewallD1.Exception";

struct Lists {
  Strings services, ports, interfaces, sources;
};

void Sort(Strings* list) {
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
}

int AppendStrings(sd_bus_message* m, const char* key, const Strings& list) {
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", key);
  sd_bus_message_open_container(m, 'v', "as");
  sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& s : list) sd_bus_message_append(m, "s", s.c_str());
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  return sd_bus_message_close_container(m);
}

int AppendPorts(sd_bus_message* m, const char* key, const Strings& ports) {
  sd_bus_message_open_container(m, 'e', "sv");
  sd_bus_message_append(m, "s", key);
  sd_bus_message_open_container(m, 'v', "a(ss)");
  sd_bus_message_open_container(m, 'a', "(ss)");
  for (const std::string& p : ports) {
    const size_t slash = p.find('/');
    sd_bus_message_append(m, "(ss)", p.substr(0, slash).c_str(), p.substr(slash + 1).c_str());
  }
  sd_bus_message_close_container(m);
  sd_bus_message_close_container(m);
  return sd_bus_message_close_container(m);
}

// A zone's settings as firewalld sends them, with keys the client skips.
void AppendZone(sd_bus_message* m, const Lists& l) {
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
int ReadZone(sd_bus_message* m, Lists* l) {
  appliance::live::PropertyMap map;
  const int r = appliance::live::ReadPropertyMap(m, &map);
  if (r < 0) return r;
  if (map.count("services")) l->services = appliance::live::PropertyStrings(map, "services");
  if (map.count("interfaces")) l->interfaces = appliance::live::PropertyStrings(map, "interfaces");
  if (map.count("sources")) l->sources = appliance::live::PropertyStrings(map, "sources");
  if (map.count("ports")) {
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
    std::map<std::string, Lists> permanent, runtime;
    std::string default_zone = "public";
    std::map<std::string, std::string> services;  // name -> its one tcp port
    std::map<std::string, int> refuse_next;       // member -> calls still to refuse
    std::map<std::string, int> calls;             // member -> calls answered
    bool defer_settings = false;  // getServiceSettings2 answered in bursts
    // SIGKILL to kill_pid once kill_after has been done (not before it is
    // answered): the caller dies right after that step.
    std::string kill_after;
    pid_t kill_pid = 0;
    size_t most_outstanding = 0;  // the most settings calls waiting at once
  };

  explicit FakeFirewalld(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object(bus_, nullptr, kMainPath, OnMain, this);
    sd_bus_add_object(bus_, nullptr, kConfigPath, OnConfig, this);
    sd_bus_add_fallback(bus_, nullptr, kZonePrefix, OnZone, this);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        AnswerDeferred();
        RunQueued();
        sd_bus_wait(bus_, 20000);
      }
    });
    Run([this](State&) { sd_bus_request_name(bus_, "org.fedoraproject.FirewallD1", 0); });
  }
  ~FakeFirewalld() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  void Run(const std::function<void(State&)>& work) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back([&] {
        work(state_);
        done = true;
      });
    }
    while (!done) std::this_thread::sleep_for(milliseconds(1));
  }

 private:
  void RunQueued() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      work.swap(queue_);
    }
    for (auto& w : work) w();
    sd_bus_flush(bus_);
  }

  void AnswerDeferred() {
    state_.most_outstanding = std::max(state_.most_outstanding, deferred_.size());
    for (sd_bus_message* m : deferred_) {
      AnswerSettings(m);
      sd_bus_message_unref(m);
    }
    deferred_.clear();
  }

  void AnswerSettings(sd_bus_message* m) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    const auto it = state_.services.find(name != nullptr ? name : "");
    if (it == state_.services.end()) {
      sd_bus_reply_method_errorf(m, kException, "INVALID_SERVICE: %s", name);
      return;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "{sv}");
    sd_bus_message_append(reply, "{sv}", "short", "s", ("Short " + it->first).c_str());
    // Longer than the record's field: the listing cuts it after a word.
    std::string description = "The service " + it->first + ".";
    while (description.size() < 200) description += " More words about it.";
    sd_bus_message_append(reply, "{sv}", "description", "s", description.c_str());
    AppendPorts(reply, "ports", {it->second + "/tcp"});
    AppendStrings(reply, "protocols", {});
    sd_bus_message_close_container(reply);
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
  }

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

  std::string ZonePath(const std::string& zone) {
    auto it = ids_.find(zone);
    if (it == ids_.end()) it = ids_.emplace(zone, static_cast<int>(ids_.size())).first;
    return std::string(kZonePrefix) + "/" + std::to_string(it->second);
  }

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
        self->deferred_.push_back(sd_bus_message_ref(m));
      } else {
        self->AnswerSettings(m);
      }
      return 1;
    }
    if (member == "getDefaultZone") return sd_bus_reply_method_return(m, "s", st.default_zone.c_str());
    if (member == "setDefaultZone") {
      const char* zone = nullptr;
      sd_bus_message_read(m, "s", &zone);
      if (st.runtime.count(zone) == 0) {
        return sd_bus_reply_method_errorf(m, kException, "INVALID_ZONE: %s", zone);
      }
      st.default_zone = zone;
      self->MaybeKill(member);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "reload") {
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

  static int OnConfig(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeFirewalld*>(userdata);
    State& st = self->state_;
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) return 0;
    ++st.calls[member];
    if (self->Refused(m, member)) return 1;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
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
    for (const auto& id : self->ids_) {
      if (self->ZonePath(id.first) == sd_bus_message_get_path(m)) zone = id.first;
    }
    ++st.calls[member];
    if (self->Refused(m, member)) return 1;
    if (st.permanent.count(zone) == 0) {
      return sd_bus_reply_method_errorf(m, kException, "INVALID_ZONE: %s", zone.c_str());
    }
    if (member == "getSettings2") return ReplyZone(m, st.permanent[zone]);
    if (member == "update2") {
      Lists l = st.permanent[zone];
      ReadZone(m, &l);
      if (self->Conflict(m, zone, l)) return 1;
      st.permanent[zone] = l;
      self->MaybeKill(member);
      return sd_bus_reply_method_return(m, "");
    }
    if (member == "remove") {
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
  std::vector<sd_bus_message*> deferred_;  // the fake's thread only
  std::map<std::string, int> ids_;         // the fake's thread only
  State state_;                            // the fake's thread only
};

// systemd as far as the firewall's helper unit needs it: StartUnit of
// qiro-webapi-firewall.service runs the helper program on the test's root,
// as the unit would as root, and the job ends "done" or "failed" with it.
class FakeHelperSystemd {
 public:
  FakeHelperSystemd(const std::string& address, std::string root) : root_(std::move(root)) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object(bus_, nullptr, "/org/freedesktop/systemd1", OnManager, this);
    sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeHelperSystemd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  std::atomic<int> helper_runs{0};

 private:
  static int OnManager(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeHelperSystemd*>(userdata);
    if (sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager", "Subscribe")) {
      return sd_bus_reply_method_return(m, "");
    }
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager", "StartUnit")) {
      return 0;
    }
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    if (std::string(name) != "qiro-webapi-firewall.service") {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.",
                               name);
    }
    const int id = ++self->helper_runs;
    const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
    sd_bus_reply_method_return(m, "o", job.c_str());
    sd_bus_flush(self->bus_);
    const pid_t pid = fork();
    if (pid == 0) {
      testing_support::ExecOrExit(
          {QIRO_BINARY_DIR "/lib/qiro-webapi/qiro-firewall-apply", self->root_});
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    sd_bus_emit_signal(self->bus_, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                       "JobRemoved", "uoss", static_cast<uint32_t>(id), job.c_str(), name,
                       done ? "done" : "failed");
    return 1;
  }

  const std::string root_;
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

class FirewalldTest : public testing_support::RootTest {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;  // each test is skipped
    char dir[] = "/tmp/qiro-firewalld-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string address = "unix:path=" + dir_ + "/bus";
    daemon_ = testing_support::StartProgram({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                             "--nopidfile", "--address=" + address,
                                             "--print-address"},
                                            "/dev/null")
                  .pid;
    ASSERT_GT(daemon_, 0) << "dbus-daemon did not start listening";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    address_ = address;
    fake_ = new FakeFirewalld(address);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
      daemon_ = 0;
    }
    if (!dir_.empty()) {
      unlink((dir_ + "/bus").c_str());
      rmdir(dir_.c_str());
    }
  }
  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    RootTest::SetUp();
    // rsyncd and ssh-shell start at boot, ftpd does not.
    Write("usr/qiro/services.json",
          R"([{"id":"rsyncd","run_key":1,"status":1,"ports":["rsyncd"]},
              {"id":"ftpd","run_key":2,"status":2,"ports":["ftp"]},
              {"id":"ssh-shell","run_key":1,"status":1,"ports":["ssh"]}])");
    Write("etc/backends.conf", "firewall=\"firewalld\"\nfirewall_apply=\"direct\"\n");
    Write("etc/qiroinfo.conf", "service_fw_target_interface=\"eth0\"\n");
    fake_->Run([](FakeFirewalld::State& st) {
      st = FakeFirewalld::State();
      for (const char* s : {"cockpit", "dhcpv6-client", "ftp", "rsyncd", "ssh"}) {
        st.services[s] = std::to_string(1000 + st.services.size());
      }
      st.permanent["public"] = Lists{{"dhcpv6-client", "ssh"}, {}, {}, {}};
      st.permanent["work"] = Lists{{"ssh"}, {}, {"eth9"}, {}};
      st.runtime = st.permanent;
    });
  }

  static Lists Zone(const std::string& name, bool runtime = false) {
    Lists l;
    fake_->Run([&](FakeFirewalld::State& st) {
      auto& zones = runtime ? st.runtime : st.permanent;
      if (zones.count(name)) l = zones[name];
    });
    return l;
  }
  static std::string DefaultZone() {
    std::string zone;
    fake_->Run([&](FakeFirewalld::State& st) { zone = st.default_zone; });
    return zone;
  }
  static void Refuse(const std::string& member) {
    fake_->Run([&](FakeFirewalld::State& st) { st.refuse_next[member] = 1; });
  }

  static std::string dir_, address_;
  static pid_t daemon_;
  static FakeFirewalld* fake_;
};

std::string FirewalldTest::dir_;
std::string FirewalldTest::address_;
pid_t FirewalldTest::daemon_ = 0;
FakeFirewalld* FirewalldTest::fake_ = nullptr;

TEST_F(FirewalldTest, AColdListingSendsTheSettingsCallsTogether) {
  fake_->Run([](FakeFirewalld::State& st) {
    for (int i = 0; i < 221; ++i) st.services["svc" + std::to_string(1000 + i)] = std::to_string(i + 1);
    st.defer_settings = true;
  });
  QIRO_FW_SERVICE* list = nullptr;
  ASSERT_GT(QIROFwServiceEnum(&list), 0) << QLIBErrText();
  int count = 0;
  for (QIRO_FW_SERVICE* s = list; s != nullptr; s = s->pNext) ++count;
  EXPECT_EQ(count, 226);
  QIRO_FW_SERVICE* one = QIROFWServiceFind(list, "svc1004");
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one->stName.szText, "Short svc1004");
  const std::string description = one->stDesc.szText;
  EXPECT_EQ(description.substr(description.size() - 8), "about\xe2\x80\xa6") << description;
  ASSERT_NE(one->pDstPorts, nullptr);
  EXPECT_STREQ(QLIBCSzListGet(one->pDstPorts, 0), "5");
  QIROFwServiceFree(list);
  size_t outstanding = 0;
  int settings_calls = 0;
  fake_->Run([&](FakeFirewalld::State& st) {
    outstanding = st.most_outstanding;
    settings_calls = st.calls["getServiceSettings2"];
  });
  EXPECT_EQ(settings_calls, 226);
  // One call at a time would never leave more than one waiting; more than
  // 128 would be refused by the system bus.
  EXPECT_GT(outstanding, 10u) << "the settings calls were not sent together";
  EXPECT_LE(outstanding, 128u);
}

TEST_F(FirewalldTest, ASetThatFailsAtAnyStepLeavesEverythingAsItWas) {
  struct Case {
    const char* refused;
    bool zone_exists;  // the zone is there before
    const char* interface;
  };
  const Case kCases[] = {
      {"getServiceNames", true, "eth1"}, {"getZoneNames", true, "eth1"},
      {"getSettings2", true, "eth1"},    {"update2", true, "eth1"},
      {"setZoneSettings2", true, "eth1"}, {"getZones", true, "eth1"},
      {"setDefaultZone", true, "all"},
      {"addZone2", false, "eth1"},       {"reload", false, "eth1"},
      {"setDefaultZone", false, "all"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.refused) + (c.zone_exists ? " (zone there)" : " (new zone)") +
                 " to " + c.interface);
    fake_->Run([&](FakeFirewalld::State& st) {
      st.permanent.erase("qiro-webapi");
      if (c.zone_exists) {
        st.permanent["qiro-webapi"] = Lists{{"ssh"}, {"8080/tcp"}, {"eth0"}, {"10.0.0.0/8"}};
      }
      st.runtime = st.permanent;
      st.default_zone = "public";
    });
    const Lists before = Zone("qiro-webapi");
    ZoneState wanted;
    wanted.exists = true;
    wanted.services = {"ftp", "rsyncd"};
    wanted.ports = {"5443/tcp"};
    if (std::string(c.interface) != "all") wanted.interfaces = {c.interface};
    wanted.default_zone = std::string(c.interface) == "all" ? "qiro-webapi" : "public";
    Refuse(c.refused);
    std::string error;
    EXPECT_FALSE(appliance::live::SetZoneState("qiro-webapi", wanted, &error));
    EXPECT_NE(error.find("refused by the test"), std::string::npos) << error;
    for (bool runtime : {false, true}) {
      const Lists after = Zone("qiro-webapi", runtime);
      EXPECT_EQ(after.services, before.services) << (runtime ? "runtime" : "permanent");
      EXPECT_EQ(after.ports, before.ports) << (runtime ? "runtime" : "permanent");
      EXPECT_EQ(after.interfaces, before.interfaces) << (runtime ? "runtime" : "permanent");
      EXPECT_EQ(after.sources, before.sources) << (runtime ? "runtime" : "permanent");
    }
    bool exists_now = false;
    fake_->Run([&](FakeFirewalld::State& st) { exists_now = st.permanent.count("qiro-webapi") != 0; });
    EXPECT_EQ(exists_now, c.zone_exists);
    EXPECT_EQ(DefaultZone(), "public");
  }
  // And without a refusal it is all set.
  ZoneState wanted;
  wanted.exists = true;
  wanted.services = {"ftp"};
  wanted.default_zone = "qiro-webapi";
  std::string error;
  ASSERT_TRUE(appliance::live::SetZoneState("qiro-webapi", wanted, &error)) << error;
  EXPECT_EQ(Zone("qiro-webapi", true).services, Strings{"ftp"});
  EXPECT_EQ(DefaultZone(), "qiro-webapi");
}

TEST_F(FirewalldTest, TheServerKeepsItsPortAndTheAdministratorsServicesAndPorts) {
  fake_->Run([](FakeFirewalld::State& st) {
    st.permanent["qiro-webapi"] = Lists{{"cockpit"}, {"8080/tcp"}, {}, {}};
    st.runtime = st.permanent;
  });
  ASSERT_EQ(QIROFwServerPortsSet("5443/tcp"), 0) << QLIBErrText();
  ASSERT_EQ(QIROFwRuleHup(), 0) << QLIBErrText();
  Lists zone = Zone("qiro-webapi", true);
  EXPECT_EQ(zone.services, (Strings{"cockpit", "rsyncd", "ssh"}));
  EXPECT_EQ(zone.ports, (Strings{"5443/tcp", "8080/tcp"}));
  EXPECT_EQ(zone.interfaces, Strings{"eth0"});
  // rsyncd's start setting off: its service goes, the administrator's stay.
  Write("usr/qiro/services.json",
        R"([{"id":"rsyncd","run_key":2,"ports":["rsyncd"]},{"id":"ftpd","run_key":1,"ports":["ftp"]},
            {"id":"ssh-shell","run_key":1,"ports":["ssh"]}])");
  ASSERT_EQ(QIROFwRuleHup(), 0) << QLIBErrText();
  zone = Zone("qiro-webapi", true);
  EXPECT_EQ(zone.services, (Strings{"cockpit", "ftp", "ssh"}));
  EXPECT_EQ(zone.ports, (Strings{"5443/tcp", "8080/tcp"}));
  // Turned off explicitly, the server's port is the administrator's to open.
  Write("etc/backends.conf", "firewall=\"firewalld\"\nfirewall_apply=\"direct\"\n"
                              "firewall_server_port=\"off\"\n");
  ASSERT_EQ(QIROFwRuleHup(), 0) << QLIBErrText();
  EXPECT_EQ(Zone("qiro-webapi", true).ports, Strings{"8080/tcp"});
  Write("etc/backends.conf", "firewall=\"firewalld\"\nfirewall_server_port=\"maybe\"\n");
  EXPECT_NE(QIROFwRuleHup(), 0);
  EXPECT_NE(std::string(QLIBErrText()).find("firewall_server_port"), std::string::npos)
      << QLIBErrText();
}

TEST_F(FirewalldTest, TakingOverTheDefaultZoneKeepsWhatTheFormerOneAllowed) {
  Write("etc/qiroinfo.conf", "service_fw_target_interface=\"all\"\n");
  ASSERT_EQ(QIROFwServerPortsSet("5443/tcp"), 0);
  char what[256];
  ASSERT_EQ(QIROFwRepair(what, sizeof(what)), 1) << QLIBErrText();
  EXPECT_NE(std::string(what).find("default zone public -> qiro-webapi"), std::string::npos) << what;
  EXPECT_EQ(DefaultZone(), "qiro-webapi");
  const Lists zone = Zone("qiro-webapi", true);
  // dhcpv6-client came from public; ssh is the registry's (ssh-shell starts at boot).
  EXPECT_EQ(zone.services, (Strings{"dhcpv6-client", "rsyncd", "ssh"}));
  EXPECT_EQ(zone.ports, Strings{"5443/tcp"});
  EXPECT_TRUE(zone.interfaces.empty());
  // In line now: nothing more to repair; and back to one interface, public
  // is the default again.
  EXPECT_EQ(QIROFwRepair(what, sizeof(what)), 0) << what;
  ASSERT_EQ(QLIBCINFOSetKeyValue("service_fw_target_interface", "eth1"), 0) << QLIBErrText();
  EXPECT_EQ(DefaultZone(), "public");
  EXPECT_EQ(Zone("qiro-webapi", true).interfaces, Strings{"eth1"});
  EXPECT_EQ(Zone("qiro-webapi", true).services, (Strings{"dhcpv6-client", "rsyncd", "ssh"}));
}

TEST_F(FirewalldTest, ASetBackPutsBackExactlyWhatWasRecorded) {
  fake_->Run([](FakeFirewalld::State& st) {
    st.permanent["qiro-webapi"] = Lists{{"cockpit", "rsyncd", "ssh"}, {"9000/udp"}, {"eth0"},
                                        {"192.0.2.0/24"}};
    st.runtime = st.permanent;
  });
  const Lists before = Zone("qiro-webapi");
  ASSERT_EQ(QIROFwSetBackSave(), 0) << QLIBErrText();
  ASSERT_EQ(QLIBCINFOSetKeyValue("service_fw_target_interface", "all"), 0) << QLIBErrText();
  EXPECT_EQ(DefaultZone(), "qiro-webapi");
  ASSERT_EQ(QLIBCINFOSetKeyValue("service_fw_target_interface", "eth0"), 0) << QLIBErrText();
  ASSERT_EQ(QIROFwSetBackRestore(), 1) << QLIBErrText();
  for (bool runtime : {false, true}) {
    const Lists after = Zone("qiro-webapi", runtime);
    EXPECT_EQ(after.services, before.services);
    EXPECT_EQ(after.ports, before.ports);
    EXPECT_EQ(after.interfaces, before.interfaces);
    EXPECT_EQ(after.sources, before.sources);
  }
  EXPECT_EQ(DefaultZone(), "public");
  // The record is gone once put back.
  EXPECT_EQ(QIROFwSetBackRestore(), 0);
  EXPECT_FALSE(testing_support::Exists(Path("var/lib/firewall/set-back.json")));
}

TEST_F(FirewalldTest, AFirewalldApartFromTheStoredSettingIsRepaired) {
  struct Case {
    const char* name;
    std::function<void(FakeFirewalld::State&)> apart;
  };
  const Case kCases[] = {
      {"saved but not reloaded",
       [](FakeFirewalld::State& st) { st.permanent["qiro-webapi"].interfaces = {"eth1"}; }},
      {"a start setting changed while the server was down",
       [](FakeFirewalld::State& st) {
         st.permanent["qiro-webapi"].services = {"ssh"};
         st.runtime = st.permanent;
       }},
      {"bound to another interface",
       [](FakeFirewalld::State& st) {
         st.permanent["qiro-webapi"].interfaces = {"eth1"};
         st.runtime = st.permanent;
       }},
      {"runtime only", [](FakeFirewalld::State& st) { st.runtime["qiro-webapi"].services.clear(); }},
  };
  ASSERT_EQ(QIROFwRuleHup(), 0) << QLIBErrText();
  const Lists in_line = Zone("qiro-webapi");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_->Run(c.apart);
    char what[256];
    // A Conf set of the stored value is applied, not skipped as unchanged.
    ASSERT_EQ(QLIBCINFOSetKeyValue("service_fw_target_interface", "eth0"), 0) << QLIBErrText();
    for (bool runtime : {false, true}) {
      EXPECT_EQ(Zone("qiro-webapi", runtime).services, in_line.services);
      EXPECT_EQ(Zone("qiro-webapi", runtime).interfaces, in_line.interfaces);
    }
    fake_->Run(c.apart);
    EXPECT_EQ(QIROFwRepair(what, sizeof(what)), 1) << QLIBErrText();
    EXPECT_EQ(QIROFwRepair(what, sizeof(what)), 0) << what;
  }
  // firewalld gone: a repair fails and says so.
  Refuse("getZoneNames");
  char what[64];
  EXPECT_LT(QIROFwRepair(what, sizeof(what)), 0);
  EXPECT_NE(std::string(QLIBErrText()).find("getZoneNames"), std::string::npos) << QLIBErrText();
}

// The program killed right after each step of a Conf set, a start-setting
// switch and a guarded change; what the next start does (its repair) makes
// the zone what the stored target interface and start settings call for.
TEST_F(FirewalldTest, AKillAtAnyStepIsRepairedAtTheNextStart) {
  struct Case {
    const char* what;  // conf, setting or guarded
    const char* value;
    const char* kill_after;
  };
  const Case kCases[] = {
      {"conf", "eth1", "update2"},         {"conf", "eth1", "setZoneSettings2"},
      {"conf", "all", "update2"},          {"conf", "all", "setZoneSettings2"},
      {"conf", "all", "setDefaultZone"},   {"setting", "ftpd", "update2"},
      {"setting", "ftpd", "setZoneSettings2"}, {"guarded", "eth1", "update2"},
      {"guarded", "eth1", "setZoneSettings2"},
  };
  const std::string program = QIRO_BINARY_DIR "/bin/qiro-webapi";
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.value + ", killed after " + c.kill_after);
    Write("usr/qiro/services.json",
          R"([{"id":"rsyncd","run_key":1,"status":1,"ports":["rsyncd"]},
              {"id":"ftpd","run_key":2,"status":2,"ports":["ftp"]},
              {"id":"ssh-shell","run_key":1,"status":1,"ports":["ssh"]}])");
    Remove("var/services");
    Remove("var/lib/webapi/pending-interface.json");
    Write("etc/qiroinfo.conf", "service_fw_target_interface=\"eth0\"\n");
    fake_->Run([](FakeFirewalld::State& st) {
      st.permanent.erase("qiro-webapi");
      st.runtime = st.permanent;
      st.default_zone = "public";
    });
    ASSERT_EQ(QIROFwRepair(nullptr, 0), 1) << QLIBErrText();  // in line with eth0

    pid_t pid = 0;
    std::string port;
    if (std::string(c.what) == "guarded") {
      const testing_support::Started server = testing_support::StartProgram(
          {program, "serve", "--root", root_, "--listen", "127.0.0.1:0"}, Path("serve.err"));
      ASSERT_GT(server.pid, 0) << server.first_line;
      pid = server.pid;
      const size_t colon = server.first_line.find("127.0.0.1:");
      port = server.first_line.substr(colon + 10, server.first_line.find('/', colon) - colon - 10);
    }
    fake_->Run([&](FakeFirewalld::State& st) {
      st.kill_after = c.kill_after;
      st.kill_pid = pid;
    });
    if (std::string(c.what) == "guarded") {
      testing_support::Shell("curl -s -m 10 -o /dev/null -H 'Authorization: Bearer " +
                             testing_support::ReadToken(Path("etc/webapi.token")) +
                             "' -H 'Content-Type: application/json' -d '{\"interface\":\"" +
                             c.value + "\"}' http://127.0.0.1:" + port +
                             "/webapi/interface-change");
    } else {
      std::vector<std::string> argv = {program, "call", "--root", root_};
      if (std::string(c.what) == "conf") {
        argv.insert(argv.end(), {"QIRO.Core.Service.Conf", "1", "set",
                                 std::string("service_fw_target_interface=") + c.value});
      } else {
        argv.insert(argv.end(), {"QIRO.Core.Service.StartSetting", "1", "set",
                                 std::string("service_id=") + c.value, "start_at_boot=true"});
      }
      pid = testing_support::SpawnQuietly(argv);
      fake_->Run([&](FakeFirewalld::State& st) {
        if (st.kill_pid == 0 && st.kill_after == c.kill_after) st.kill_pid = pid;
      });
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
    fake_->Run([](FakeFirewalld::State& st) { st.kill_pid = 0; });

    // The next start, as a server's: its repair, then what firewalld holds.
    if (std::string(c.what) == "guarded") {
      const testing_support::Started server = testing_support::StartProgram(
          {program, "serve", "--root", root_, "--listen", "127.0.0.1:0"}, Path("serve.err"));
      ASSERT_GT(server.pid, 0) << server.first_line;
      testing_support::StopProgram(server.pid);
    } else {
      ASSERT_GE(QIROFwRepair(nullptr, 0), 0) << QLIBErrText();
    }
    char stored[64] = "";
    ASSERT_GE(QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "service_fw_target_interface", stored,
                                   sizeof(stored), 0), 0);
    int ftpd = 0;
    ASSERT_EQ(QLIBServicecfgRunKeyGet("ftpd", &ftpd), 0);
    const bool all = std::string(stored) == "all";
    Strings services = {"rsyncd", "ssh"};
    if (ftpd == 1) services.push_back("ftp");
    // Once the zone took over as default zone, what public allowed beside
    // the registry's services stays as the administrator's.
    if (std::string(c.value) == "all") services.push_back("dhcpv6-client");
    std::sort(services.begin(), services.end());
    for (bool runtime : {false, true}) {
      const Lists zone = Zone("qiro-webapi", runtime);
      EXPECT_EQ(zone.services, services) << (runtime ? "runtime" : "permanent");
      EXPECT_EQ(zone.interfaces, all ? Strings() : Strings{stored})
          << (runtime ? "runtime" : "permanent");
    }
    EXPECT_EQ(DefaultZone(), all ? "qiro-webapi" : "public");
    EXPECT_EQ(QIROFwRepair(nullptr, 0), 0) << "not in line after the repair";
  }
}

TEST_F(FirewalldTest, TheRootHelperSetsOnlyWhatItChecked) {
  FakeHelperSystemd systemd(address_, root_);
  Write("etc/backends.conf", "firewall=\"firewalld\"\nfirewall_apply=\"helper\"\n");
  // lo: an interface the kernel has wherever the test runs.
  Write("etc/qiroinfo.conf", "service_fw_target_interface=\"lo\"\n");
  ASSERT_EQ(QIROFwServerPortsSet("5443/tcp"), 0);
  ASSERT_EQ(QIROFwRuleHup(), 0) << QLIBErrText();
  EXPECT_EQ(systemd.helper_runs, 1);
  Lists zone = Zone("qiro-webapi", true);
  EXPECT_EQ(zone.services, (Strings{"rsyncd", "ssh"}));
  EXPECT_EQ(zone.ports, Strings{"5443/tcp"});
  EXPECT_EQ(zone.interfaces, Strings{"lo"});

  // An interface the kernel does not have: the helper refuses, nothing
  // changes, the setting is not stored.
  EXPECT_NE(QLIBCINFOSetKeyValue("service_fw_target_interface", "qiro-none0"), 0);
  EXPECT_NE(std::string(QLIBErrText()).find("qiro-webapi-firewall.service ended failed"),
            std::string::npos)
      << QLIBErrText();
  EXPECT_EQ(Zone("qiro-webapi", true).interfaces, Strings{"lo"});
  EXPECT_NE(Read("etc/qiroinfo.conf").find("\"lo\""), std::string::npos);

  // Requests the server never makes, written by hand: each refused.
  struct Case {
    const char* request;
    const char* why;
  };
  const Case kCases[] = {
      {R"({"zone":"public","state":{"exists":true,"default_zone":"public","services":[],)"
       R"("ports":[],"interfaces":[],"sources":[]}})",
       "the root's zone is qiro-webapi"},
      {R"({"zone":"qiro-webapi","state":{"exists":true,"default_zone":"work","services":[],)"
       R"("ports":[],"interfaces":[],"sources":[]}})",
       "the default zone may not become work"},
      {R"({"zone":"qiro-webapi","state":{"exists":true,"default_zone":"public",)"
       R"("services":["ssh; reboot"],"ports":[],"interfaces":[],"sources":[]}})",
       "is refused"},
      {R"({"zone":"qiro-webapi","state":{"exists":true,"default_zone":"public","services":[],)"
       R"("ports":["22/sctp"],"interfaces":[],"sources":[]}})",
       "is refused"},
      {R"({"zone":"qiro-webapi","state":{"exists":true,"default_zone":"public","services":[],)"
       R"("ports":[],"interfaces":[],"sources":["ipset:all"]}})",
       "is refused"},
  };
  for (const Case& c : kCases) {
    Write("var/lib/firewall/request.json", c.request);
    const std::string err = Path("helper.err");
    const int status = testing_support::Shell(
        std::string(QIRO_BINARY_DIR "/lib/qiro-webapi/qiro-firewall-apply ") + root_ + " 2>" + err);
    EXPECT_NE(status, 0) << c.request;
    EXPECT_NE(testing_support::ReadText(err).find(c.why), std::string::npos)
        << testing_support::ReadText(err);
  }
  EXPECT_EQ(Zone("qiro-webapi", true).services, (Strings{"rsyncd", "ssh"}));
  EXPECT_EQ(DefaultZone(), "public");
}

}  // namespace
