// The failed units outside the registry, against a systemd manager of the
// test's own on a private bus daemon (ListUnitsFiltered only): the library
// call filters and sorts them, a root without units never asks systemd, a
// fault fails it, and the server answers them at /host/failed-units.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "qlib_core.h"
#include "qlib_failed_units.h"
#include "test_support.h"

namespace {

// Units as ListUnits answers them: name and active state.
struct ListedUnit {
  const char* name;
  const char* active;
};
// Filtering for "failed" drops only rsync.service here; ssh.service and the socket still go out in
// the reply, so leaving them out is the library's work.
constexpr ListedUnit kUnits[] = {
    {"ssh.service", "failed"},           // in the registry: not shown
    {"nmbd.service", "failed"},
    {"rsync.service", "active"},         // not failed
    {"avahi-daemon.service", "failed"},
    {"systemd-networkd.socket", "failed"},  // not a service
};

// org.freedesktop.systemd1.Manager.ListUnitsFiltered on its own thread.
class FakeManager {
 public:
  // The object is added and the name requested before the thread starts. The request waits for its
  // answer, so callers can find the manager once the constructor returns; from then until the join
  // only the thread uses the connection.
  explicit FakeManager(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                             "org.freedesktop.systemd1.Manager", kVtable, this);
    sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        // Handles everything queued before waiting. The wait lasts at most 100000 microseconds, so
        // a stop is noticed within about 0.1 s even on an idle bus.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 100000);
      }
    });
  }
  // The thread is joined before the connection it uses is closed. A constructor that returned
  // early left no thread, hence the joinable() check.
  ~FakeManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  // Raised on the bus thread and read by the tests, so it is atomic.
  std::atomic<int> calls{0};

 private:
  // Runs on the bus thread for each call. A negative return makes sd-bus answer with an error; 1
  // says that the call was handled.
  static int List(sd_bus_message* call, void* self, sd_bus_error*) {
    static_cast<FakeManager*>(self)->calls++;
    // sd-bus allocates the array and its strings, which are freed below; an empty array may come
    // back as null, and then no unit matches.
    char** states = nullptr;
    if (sd_bus_message_read_strv(call, &states) < 0) return -EINVAL;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(call, &reply);
    sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const ListedUnit& unit : kUnits) {
      bool wanted = false;
      for (char** s = states; s != nullptr && *s != nullptr; ++s) {
        wanted = wanted || std::string(*s) == unit.active;
      }
      if (!wanted) continue;
      // The arguments must match the signature in number and type, as nothing checks them at
      // compile time: 0u is the "u", and the paths stand at each "o".
      sd_bus_message_append(reply, "(ssssssouso)", unit.name, "a unit", "loaded", unit.active,
                            unit.active, "", "/org/freedesktop/systemd1/unit/x", 0u, "", "/");
    }
    sd_bus_message_close_container(reply);
    // With a null bus the reply goes out on the connection its message belongs to.
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    for (char** s = states; s != nullptr && *s != nullptr; ++s) free(*s);
    free(states);
    return r < 0 ? r : 1;
  }
  static const sd_bus_vtable kVtable[];
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const sd_bus_vtable FakeManager::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListUnitsFiltered", "as", "a(ssssssouso)", FakeManager::List,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// One bus and one manager serve the whole suite, so the call count carries over from test to test.
class FailedUnitsTest : public testing_support::RootTest {
 protected:
  static void SetUpTestSuite() {
    // Without the daemon fake_ stays null; SetUp then skips each test before its body could use
    // it.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    bus_ = testing_support::StartPrivateBus("qiro-failed-units");
    ASSERT_GT(bus_.pid, 0);
    fake_ = new FakeManager(bus_.address);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    testing_support::StopPrivateBus(&bus_);
  }
  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    RootTest::SetUp();
  }
  // The library's answer, or {"FAILED"}.
  static std::vector<std::string> Failed() {
    QLIBSZLIST* list = QLIBCSzListAlloc(4);
    std::vector<std::string> names;
    if (QLIBServiceFailedUnitsGet(&list) != 0) names.push_back("FAILED");
    for (int i = 0; i < list->nCount; ++i) names.push_back(QLIBCSzListGet(list, i));
    QLIBCSzListFree(list);
    return names;
  }
  // The second entry names no unit, so only ssh.service is taken out of the answer.
  static constexpr const char* kUnitRegistry =
      R"([{"id":"ssh-shell","unit":"ssh.service"},{"id":"plain","status":1}])";

  static testing_support::PrivateBus bus_;
  static FakeManager* fake_;
};

testing_support::PrivateBus FailedUnitsTest::bus_;
FakeManager* FailedUnitsTest::fake_ = nullptr;

TEST_F(FailedUnitsTest, ListsFailedServicesTheRegistryLacksSorted) {
  Write("usr/qiro/services.json", kUnitRegistry);
  EXPECT_EQ(Failed(), (std::vector<std::string>{"avahi-daemon.service", "nmbd.service"}));
}

TEST_F(FailedUnitsTest, ARootWithoutUnitsNeverAsksSystemd) {
  // Compared with the count before, not with zero, since earlier tests may have called the
  // manager.
  const int before = fake_->calls;
  EXPECT_EQ(Failed(), std::vector<std::string>{});
  EXPECT_EQ(fake_->calls, before);
}

TEST_F(FailedUnitsTest, AFaultOrABrokenRegistryFailsTheCall) {
  Write("usr/qiro/services.json", kUnitRegistry);
  SetFaults("QLIBServiceFailedUnitsGet\n");
  EXPECT_EQ(Failed(), std::vector<std::string>{"FAILED"});
  // The fault is cleared first, so that the next failure comes from the truncated JSON alone.
  SetFaults("");
  Write("usr/qiro/services.json", "[{");
  EXPECT_EQ(Failed(), std::vector<std::string>{"FAILED"});
}

TEST_F(FailedUnitsTest, TheServerAnswersThemToEitherRole) {
  Write("usr/qiro/services.json", kUnitRegistry);
  const std::string err = Path("server.err");
  const testing_support::Started server = testing_support::StartProgram(
      {QIRO_BINARY_DIR "/bin/qiro-webapi", "serve", "--root", root_, "--listen", "127.0.0.1:0"},
      err);
  ASSERT_GT(server.pid, 0) << testing_support::ReadText(err);
  std::smatch m;
  static const std::regex kPort(R"(127\.0\.0\.1:([0-9]+)/#)");
  ASSERT_TRUE(std::regex_search(server.first_line, m, kPort)) << server.first_line;
  httplib::Client client("127.0.0.1", std::stoi(m[1]));
  client.set_read_timeout(10, 0);
  // Sent before a token is set on the client, hence the 401.
  const auto unauthenticated = client.Get("/host/failed-units");
  ASSERT_TRUE(unauthenticated);
  EXPECT_EQ(unauthenticated->status, 401);
  for (const char* token_file : {"etc/webapi.token", "etc/webapi-viewer.token"}) {
    const std::string token = testing_support::ReadToken(Path(token_file));
    client.set_bearer_token_auth(token.c_str());
    const auto res = client.Get("/host/failed-units");
    ASSERT_TRUE(res) << token_file;
    EXPECT_EQ(res->status, 200) << token_file;
    EXPECT_EQ(testing_support::ParseJson(res->body),
              testing_support::ParseJson(
                  R"({"success":true,"data":{"units":["avahi-daemon.service","nmbd.service"]}})"))
        << res->body;
  }
  EXPECT_EQ(testing_support::StopProgram(server.pid), 0);
}

}  // namespace
