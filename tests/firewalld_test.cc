// The live firewall against a small firewalld of the test's own on a private
// bus daemon: the services listed with their settings asked for together, a
// zone set in every step or put back as it was when a step is refused, the
// administrator's services and ports kept, the server's own port kept open,
// the former default zone's services carried over when the zone takes over,
// a set-back that restores exactly the recorded state, and a repair of a
// firewalld that differs from the stored settings. The container tests check
// the same against the real firewalld.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_firewalld.h"
#include "live/bus.h"
#include "live/firewalld.h"
#include "qiro_firewall.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

using appliance::live::ZoneState;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

using fake_firewalld::FakeFirewalld;
using fake_firewalld::Lists;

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


using appliance::live::FirewalldService;
using appliance::live::FirewalldServices;
using appliance::live::ServiceDirs;
using fake_firewalld::Definition;
using fake_firewalld::FakeFirewalldUnit;

namespace files {

int64_t NowNs() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string Dump(const FirewalldService& s) {
  std::string text = s.name + " short=" + s.short_name + " description=" + s.description;
  for (const auto& p : s.ports) text += " port=" + p.first + "/" + p.second;
  for (const auto& p : s.source_ports) text += " source=" + p.first + "/" + p.second;
  for (const auto& p : s.protocols) text += " protocol=" + p;
  for (const auto& i : s.includes) text += " include=" + i;
  return text;
}

std::vector<std::string> Dump(const FirewalldServices& all) {
  std::vector<std::string> lines;
  for (const auto& s : all) lines.push_back(Dump(s));
  return lines;
}

}  // namespace files

class FirewalldTest : public testing_support::RootTest {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;  // each test is skipped
    bus_ = testing_support::StartPrivateBus("qiro-firewalld-test");
    ASSERT_GT(bus_.pid, 0) << "dbus-daemon did not start listening";
    address_ = bus_.address;
    fake_ = new FakeFirewalld(address_);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    testing_support::StopPrivateBus(&bus_);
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

  void TearDown() override {
    unit_.reset();
    RootTest::TearDown();
  }

  // ---- Definitions read from firewalld's own files ----
  // The fixture's firewalld: each service's file(s), and what firewalld
  // holds for it. Services whose file may not be used hold something else
  // in firewalld ("asked"), so that a listing shows where it read each.
  struct Service {
    const char* name;
    const char* stock;  // the stock file's text, or null
    const char* admin;  // the administrator's file's text, or null
    Definition held;
  };

  // Writes the files, makes them older than firewalld's start as systemd
  // stamped it, and lets the fake hold the definitions.
  void Install(const std::vector<Service>& services, const std::function<void()>& also = nullptr) {
    dirs_.stock = Path("machine/usr/lib/firewalld/services");
    dirs_.admin = Path("machine/etc/firewalld/services");
    ASSERT_EQ(testing_support::Shell("rm -rf " + Path("machine") + " && mkdir -p " + dirs_.stock +
                                     " " + dirs_.admin),
              0);
    for (const Service& s : services) {
      if (s.stock != nullptr) testing_support::WriteText(dirs_.stock + "/" + s.name + ".xml", s.stock);
      if (s.admin != nullptr) testing_support::WriteText(dirs_.admin + "/" + s.name + ".xml", s.admin);
    }
    fake_->Run([&](FakeFirewalld::State& st) {
      st.services.clear();
      for (const Service& s : services) {
        st.services[s.name] = "0";
        st.defined[s.name] = s.held;
      }
    });
    if (also) also();
    // Files count when changed a margin of 1 s before the stamp; what the
    // test changes from here on is newer.
    started_us_ = static_cast<uint64_t>((files::NowNs() + 1005000000) / 1000);
    unit_.reset();
    unit_ = std::make_unique<FakeFirewalldUnit>(address_, static_cast<uint32_t>(getpid()),
                                                started_us_);
    std::this_thread::sleep_for(milliseconds(30));
  }

  // A listing read cold (after firewalld's Reloaded), and which services
  // it asked firewalld for.
  std::shared_ptr<const appliance::live::FirewalldServices> Cold(const ServiceDirs& dirs,
                                                                 std::map<std::string, int>* asked,
                                                                 int* other_calls = nullptr) {
    uint64_t before = 0, generation = 0;
    std::string error;
    appliance::live::Services(dirs, &before, &error);
    std::map<std::string, int> calls_before;
    fake_->Run([&](FakeFirewalld::State& st) {
      st.settings_asked.clear();
      calls_before = st.calls;
    });
    fake_->SignalReloaded();
    std::shared_ptr<const appliance::live::FirewalldServices> services;
    for (int i = 0; i < 5000; ++i) {
      services = appliance::live::Services(dirs, &generation, &error);
      if (services == nullptr || generation != before) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_NE(services, nullptr) << error;
    EXPECT_NE(generation, before) << "the reload was not noticed";
    fake_->Run([&](FakeFirewalld::State& st) {
      *asked = st.settings_asked;
      if (other_calls != nullptr) {
        *other_calls = 0;
        for (const auto& c : st.calls) {
          if (c.first != "getServiceSettings2") *other_calls += c.second - calls_before[c.first];
        }
      }
    });
    return services;
  }

  ServiceDirs dirs_;
  uint64_t started_us_ = 0;
  std::unique_ptr<FakeFirewalldUnit> unit_;

  static testing_support::PrivateBus bus_;
  static std::string address_;
  static FakeFirewalld* fake_;
};

testing_support::PrivateBus FirewalldTest::bus_;
std::string FirewalldTest::address_;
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
  // A configuration that cannot be read fails every firewall call, naming
  // the key; a new target interface is then not stored.
  Write("etc/backends.conf", "firewall=\"firewalld\"\nfirewall_server_port=\"maybe\"\n");
  EXPECT_NE(QIROFwRuleHup(), 0);
  EXPECT_NE(std::string(QLIBErrText()).find("firewall_server_port"), std::string::npos)
      << QLIBErrText();
  EXPECT_NE(QLIBCINFOSetKeyValue("service_fw_target_interface", "eth1"), 0);
  EXPECT_NE(std::string(QLIBErrText()).find("firewall_server_port"), std::string::npos)
      << QLIBErrText();
  EXPECT_EQ(Read("etc/qiroinfo.conf"), "service_fw_target_interface=\"eth0\"\n");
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
  // In a server (a follow hook set), a set of the stored value that had to
  // repair firewalld is told to the hook, for the activity.
  static std::mutex told_mu;
  static std::vector<std::string> told;
  QIROFwFollow(
      [](const char* what, const char* reason, int failed, void*) {
        std::lock_guard<std::mutex> lock(told_mu);
        told.push_back(std::string(reason) + (failed ? " failed: " : ": ") + what);
      },
      nullptr);
  fake_->Run(kCases[1].apart);
  ASSERT_EQ(QLIBCINFOSetKeyValue("service_fw_target_interface", "eth0"), 0) << QLIBErrText();
  std::string said;
  for (int i = 0; i < 200 && said.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
    std::lock_guard<std::mutex> lock(told_mu);
    if (!told.empty()) said = told.front();
  }
  QIROFwFollow(nullptr, nullptr);
  EXPECT_EQ(said, "set: services +rsyncd");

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
  // This process stands for the next start of a server on loopback (no
  // port of its own), as the servers the cases start are.
  ASSERT_EQ(QIROFwServerPortsSet(""), 0);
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
      ASSERT_GT(server.pid, 0) << server.first_line << " " << server.exit_status << ": "
                               << Read("serve.err");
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
      ASSERT_GT(server.pid, 0) << server.first_line << " " << server.exit_status << ": "
                               << Read("serve.err");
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
    char what[256] = "";
    EXPECT_EQ(QIROFwRepair(what, sizeof(what)), 0) << "not in line after the repair: " << what;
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

// ---- Definitions read from firewalld's own files ----

const char kAlpha[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service>\n  <short>Alpha</short>\n"
    "  <description>The first\n  of them.</description>\n"
    "  <port protocol=\"tcp\" port=\"22\"/>\n  <port protocol=\"udp\" port=\"1000-1010\"/>\n"
    "  <port protocol=\"tcp\" port=\"22\"/>\n  <port protocol=\"gre\" port=\"\"/>\n"
    "  <protocol value=\"icmp\"/>\n  <source-port port=\"68\" protocol=\"udp\"/>\n"
    "  <include service=\"beta\"/>\n  <module name=\"nf_conntrack_ftp\"/>\n"
    "  <destination ipv4=\"224.0.0.251\"/>\n</service>\n";
const Definition kAlphaHeld{"Alpha", "The first   of them.", {{"22", "tcp"}, {"1000-1010", "udp"}},
                            {{"68", "udp"}}, {"gre", "icmp"}, {"beta"}};
const char kGood[] = "<service><short>From the file</short><port port=\"1\" protocol=\"tcp\"/></service>";
const Definition kAsked{"From firewalld", "", {{"2", "tcp"}}, {}, {}, {}};

TEST_F(FirewalldTest, FilesFirewalldLoadedGiveTheListingFirewalldGives) {
  Install({
      {"alpha", kAlpha, nullptr, kAlphaHeld},
      // The administrator's file overrides the stock one.
      {"beta", "<service><short>Stock</short></service>",
       "<service><short>Beta</short><port port=\"5\" protocol=\"sctp\"/></service>",
       Definition{"Beta", "", {{"5", "sctp"}}, {}, {}, {}}},
      {"gamma", nullptr, "<service><description>Only the administrator's</description></service>",
       Definition{"", "Only the administrator's", {}, {}, {}, {}}},
      {"delta", "<service/>", nullptr, Definition{}},
  });
  std::map<std::string, int> asked;
  int other_calls = 0;
  const auto from_files = Cold(dirs_, &asked, &other_calls);
  ASSERT_NE(from_files, nullptr);
  EXPECT_TRUE(asked.empty()) << "asked firewalld for " << asked.begin()->first;
  // The names: the listing's only call to firewalld.
  EXPECT_EQ(other_calls, 1);

  ServiceDirs off = dirs_;
  off.read = false;
  const auto from_firewalld = Cold(off, &asked);
  ASSERT_NE(from_firewalld, nullptr);
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(files::Dump(*from_files), files::Dump(*from_firewalld));
}

TEST_F(FirewalldTest, AFileFirewalldMayNotHoldIsAskedForAlone) {
  const std::string big = "<service><short>x</short><!--" + std::string(70000, ' ') + "--></service>";
  const std::string too_long(65, 'n');
  Install(
      {
          {"good", kGood, nullptr, Definition{"From the file", "", {{"1", "tcp"}}, {}, {}, {}}},
          {"newer", kGood, nullptr, kAsked},
          {"malformed", "<service><short>x</service>", nullptr, kAsked},
          {"unknown", "<service><short>x</short><rule/></service>", nullptr, kAsked},
          {"we.b", kGood, nullptr, kAsked},
          {too_long.c_str(), kGood, nullptr, kAsked},
          {"linked", nullptr, nullptr, kAsked},
          {"big", big.c_str(), nullptr, kAsked},
          {"fifo", nullptr, nullptr, kAsked},
          {"nowhere", nullptr, nullptr, kAsked},
          // A broken administrator's file is not passed over for the stock one.
          {"override", kGood, "<service><bad/></service>", kAsked},
      },
      [this] {
        ASSERT_EQ(symlink((dirs_.stock + "/good.xml").c_str(), (dirs_.admin + "/linked.xml").c_str()),
                  0);
        ASSERT_EQ(mkfifo((dirs_.stock + "/fifo.xml").c_str(), 0644), 0);
      });
  // Rewritten after firewalld's start.
  testing_support::WriteText(dirs_.stock + "/newer.xml", kGood);
  std::map<std::string, int> asked;
  const auto services = Cold(dirs_, &asked);
  ASSERT_NE(services, nullptr);
  ASSERT_EQ(services->size(), 11u);
  for (const auto& s : *services) {
    SCOPED_TRACE(s.name);
    const bool from_file = s.name == "good";
    EXPECT_EQ(asked.count(s.name), from_file ? 0u : 1u);
    EXPECT_EQ(s.short_name, from_file ? "From the file" : "From firewalld");
  }
}

TEST_F(FirewalldTest, AnAdministratorsFolderChangedSinceTheLoadHasEveryDefinitionAsked) {
  Install({{"stock", kGood, nullptr, kAsked}, {"admin", nullptr, kGood, kAsked}});
  // A file added and removed again: firewalld may have loaded it as
  // "stock"'s override, and what it took of the folder is not known.
  testing_support::WriteText(dirs_.admin + "/stock.xml", kGood);
  ASSERT_EQ(unlink((dirs_.admin + "/stock.xml").c_str()), 0);
  std::map<std::string, int> asked;
  const auto services = Cold(dirs_, &asked);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(asked, (std::map<std::string, int>{{"admin", 1}, {"stock", 1}}));
}

TEST_F(FirewalldTest, NoFileCountsWhenFirewalldsLoadIsNotKnown) {
  struct Case {
    const char* why;
    std::function<void()> change;
  };
  const Case kCases[] = {
      {"the bus name's owner is not the unit's main process",
       [this] { unit_->main_pid_ = static_cast<uint32_t>(getpid() + 1); }},
      {"systemd has no start stamp", [this] { unit_->started_us_ = 0; }},
      {"firewalld started before the files were written",
       [this] { unit_->started_us_ = started_us_ - 1000000; }},
      {"no systemd to ask", [this] { unit_.reset(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Install({{"one", kGood, nullptr, kAsked}, {"two", nullptr, kGood, kAsked}});
    c.change();
    std::map<std::string, int> asked;
    const auto services = Cold(dirs_, &asked);
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(asked, (std::map<std::string, int>{{"one", 1}, {"two", 1}}));
  }
}

TEST_F(FirewalldTest, AnAdministratorsFileCountsWhenTheLoadProvablyReadTheirFolder) {
  // A start that fails falls back to the stock files alone; that it did
  // not shows when the administrator's last file is theirs alone and listed.
  const Definition kFile{"From the file", "", {{"1", "tcp"}}, {}, {}, {}};
  struct Case {
    const char* why;
    std::vector<Service> services;
    const char* unlisted;  // an administrator's file of a service firewalld does not list
    std::map<std::string, int> asked;
  };
  const Case kCases[] = {
      {"the last file is an override: not known which was loaded",
       {{"beta", kGood, kGood, kAsked}, {"plain", kGood, nullptr, kFile}},
       nullptr,
       {{"beta", 1}}},
      {"the last file is the administrator's alone and listed",
       {{"beta", kGood, kGood, kFile}, {"plain", kGood, nullptr, kFile}, {"zeta", nullptr, kGood, kFile}},
       nullptr,
       {}},
      {"the last file is the administrator's alone and not listed: the stock files alone",
       {{"beta", kGood, kGood, kAsked}, {"plain", kGood, nullptr, kFile}},
       "zeta",
       {{"beta", 1}}},
      {"one of the administrator's alone is listed, but not the last",
       {{"alpha", nullptr, kGood, kAsked}, {"beta", kGood, kGood, kAsked}, {"plain", kGood, nullptr, kFile}},
       nullptr,
       {{"alpha", 1}, {"beta", 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Install(c.services, [&] {
      if (c.unlisted != nullptr) {
        testing_support::WriteText(dirs_.admin + "/" + c.unlisted + ".xml", kGood);
      }
    });
    std::map<std::string, int> asked;
    const auto services = Cold(dirs_, &asked);
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(asked, c.asked);
    for (const auto& s : *services) {
      EXPECT_EQ(s.short_name, c.asked.count(s.name) ? "From firewalld" : "From the file") << s.name;
    }
  }
}

// Last of the suite: the server's background reader and folder watcher,
// once started, stay for the process.
TEST_F(FirewalldTest, AFileChangedBeforeAReloadCountsOnceAFenceCameBeforeIt) {
  const Definition kFile{"From the file", "", {{"1", "tcp"}}, {}, {}, {}};
  Install({{"stock", kGood, nullptr, kFile}, {"zeta", nullptr, kGood, kFile}});
  appliance::live::KeepServicesWarm(dirs_);
  std::this_thread::sleep_for(milliseconds(100));
  // The administrator adds a service after firewalld's start, then reloads:
  // the watcher's fence, answered before the Reloaded signal, shows the
  // reload read the new file.
  testing_support::WriteText(dirs_.admin + "/zz-late.xml", kGood);
  fake_->Run([&](FakeFirewalld::State& st) {
    st.services["zz-late"] = "0";
    st.defined["zz-late"] = kFile;
  });
  std::this_thread::sleep_for(milliseconds(100));
  std::map<std::string, int> asked;
  const auto services = Cold(dirs_, &asked);
  ASSERT_NE(services, nullptr);
  EXPECT_TRUE(asked.empty()) << asked.size() << " asked, " << asked.begin()->first << " first";
  EXPECT_EQ(services->size(), 3u);
}

}  // namespace
