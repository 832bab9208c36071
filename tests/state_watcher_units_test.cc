// The watcher against the tests' fake systemd on a private bus daemon, as
// the live backend's unit mirror tells it of changes: such a notice is
// checked at the first quiet moment rather than after the files' longer
// settle, a stop told in two signals a few milliseconds apart ends in its
// final state with nothing out of order, and a unit that keeps flapping is
// listed while it flaps, never in a tight loop, its last state pushed last.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_systemd.h"
#include "qiro_changes.h"
#include "state_watcher.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::FakeSystemd;
using testing_support::FakeUnit;

class StateWatcherUnitsTest : public testing_support::RootTest {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;  // each test is skipped
    bus_ = testing_support::StartPrivateBus("qiro-watcher-units");
    ASSERT_GT(bus_.pid, 0) << "dbus-daemon did not start listening";
    fake_ = new FakeSystemd(bus_.address);
    fake_->Run([](std::map<std::string, FakeUnit>& units) {
      units["vsftpd.service"] = testing_support::Running("enabled", 300);
      units["flap.service"] = testing_support::Running("enabled", 301);
    });
    fake_->Claim();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    testing_support::StopPrivateBus(&bus_);
  }
  void SetUp() override {
    if (fake_ == nullptr) GTEST_SKIP() << "dbus-daemon is not installed";
    RootTest::SetUp();
    Write("usr/qiro/services.json",
          R"([{"id":"ftpd","display_name":"FTP","unit":"vsftpd.service"},
              {"id":"flapper","display_name":"Flapper","unit":"flap.service"}])");
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
    // Each test starts from both units running.
    fake_->Run([](std::map<std::string, FakeUnit>& units) {
      for (const char* name : {"vsftpd.service", "flap.service"}) {
        units[name].active = "active";
        units[name].sub = "running";
        fake_->SendChanged(name);
      }
    });
  }

  // A unit's new state, told in one signal, from the fake's thread.
  static void Set(const std::string& unit, const char* active, const char* sub) {
    FakeUnit& u = fake_->units()[unit];
    u.active = active;
    u.sub = sub;
    fake_->SendChanged(unit);
    fake_->Flush();
  }

  // The statuses pushed for `service_id` from now until one is `last`
  // (within `ms`), then for `quiet_ms` more: what a client saw, in order.
  static std::vector<std::string> Pushed(host::Subscription* subscription,
                                         const std::string& service_id, const std::string& last,
                                         int ms, int quiet_ms) {
    std::vector<std::string> statuses;
    const auto deadline = Clock::now() + milliseconds(ms);
    auto until = deadline;
    while (Clock::now() < until) {
      std::vector<host::Event> events;
      subscription->WaitAndTake(10, &events);
      for (const host::Event& event : events) {
        if (event.type != "service") continue;
        const Json::Value data = testing_support::ParseJson(event.data);
        if (data["service_id"].asString() != service_id) continue;
        statuses.push_back(data["record"]["additional"]["status"].asString());
        if (statuses.back() == last && until == deadline) until = Clock::now() + milliseconds(quiet_ms);
      }
    }
    return statuses;
  }

  // Takes in what the watcher's start and the suite's set-up left to push.
  static void Drain(host::Subscription* subscription) {
    std::vector<host::Event> events;
    do {
      events.clear();
      subscription->WaitAndTake(300, &events);
    } while (!events.empty());
  }

  host::ModuleSet modules_;
  static testing_support::PrivateBus bus_;
  static FakeSystemd* fake_;
};

testing_support::PrivateBus StateWatcherUnitsTest::bus_;
FakeSystemd* StateWatcherUnitsTest::fake_ = nullptr;

TEST_F(StateWatcherUnitsTest, AUnitsChangeIsCheckedWithoutTheFilesSettle) {
  // Files would be let settle for 5 s here: a push well within that came
  // by the mirror's own path.
  host::WatcherSettle settle;
  settle.files_ms = 5000;
  settle.files_longest_ms = 10000;
  host::EventHub hub;
  std::string error;
  {
    // The mirror's first connection tells the feed that everything may
    // have changed, which is no settled notice: taken in here first.
    host::StateWatcher first(modules_, &hub);
    ASSERT_TRUE(first.Start(&error)) << error;
    first.Stop();
    const int feed = QiroChangesFd();
    struct pollfd p = {feed, POLLIN, 0};
    while (poll(&p, 1, 300) == 1) QiroChangesTake();
  }
  host::StateWatcher watcher(modules_, &hub, 0, host::WriteModuleLine, settle);
  ASSERT_TRUE(watcher.Start(&error)) << error;
  auto subscription = hub.Subscribe("");
  Drain(subscription.get());

  const auto changed = Clock::now();
  fake_->Run([](std::map<std::string, FakeUnit>&) { Set("vsftpd.service", "failed", "failed"); });
  const auto statuses = Pushed(subscription.get(), "ftpd", "error", 4000, 0);
  ASSERT_EQ(statuses, std::vector<std::string>{"error"});
  EXPECT_LT(Clock::now() - changed, milliseconds(4000));
  watcher.Stop();
}

TEST_F(StateWatcherUnitsTest, AStopToldInTwoSignalsEndsInItsFinalStateInOrder) {
  host::EventHub hub;
  host::StateWatcher watcher(modules_, &hub);
  std::string error;
  ASSERT_TRUE(watcher.Start(&error)) << error;
  auto subscription = hub.Subscribe("");
  Drain(subscription.get());

  // As systemd tells a stop whose process exits with a failure: stopping
  // first, failed a few milliseconds later.
  fake_->Run([](std::map<std::string, FakeUnit>&) {
    Set("vsftpd.service", "deactivating", "stop-sigterm");
    std::this_thread::sleep_for(milliseconds(4));
    Set("vsftpd.service", "failed", "failed");
  });
  const auto statuses = Pushed(subscription.get(), "ftpd", "error", 5000, 500);
  // Told apart or together: either the stopping state then the final one,
  // or the final one alone; nothing after it.
  ASSERT_FALSE(statuses.empty()) << "no push of the stop within 5 s";
  EXPECT_EQ(statuses.back(), "error");
  EXPECT_LE(statuses.size(), 2u);
  if (statuses.size() == 2) {
    EXPECT_EQ(statuses[0], "disable");
  }

  // Started again in one signal: that alone is pushed.
  fake_->Run([](std::map<std::string, FakeUnit>&) { Set("vsftpd.service", "active", "running"); });
  EXPECT_EQ(Pushed(subscription.get(), "ftpd", "enable", 5000, 300),
            std::vector<std::string>{"enable"});
  watcher.Stop();
}

TEST_F(StateWatcherUnitsTest, AFlappingUnitIsListedWhileItFlapsButNeverInATightLoop) {
  host::WatcherSettle settle;
  host::EventHub hub;
  host::StateWatcher watcher(modules_, &hub, 0, host::WriteModuleLine, settle);
  std::string error;
  ASSERT_TRUE(watcher.Start(&error)) << error;
  auto subscription = hub.Subscribe("");
  Drain(subscription.get());

  // A change a millisecond for 300 ms: never quiet for the settle's 2 ms.
  constexpr int kFlips = 300;
  uint64_t checks_while = 0;
  double flapped_ms = 0;
  fake_->Run([&](std::map<std::string, FakeUnit>&) {
    const uint64_t before = watcher.Checks();
    const auto began = Clock::now();
    for (int i = 1; i <= kFlips; ++i) {
      if (i % 2 == 1) {
        Set("flap.service", "failed", "failed");
      } else {
        Set("flap.service", "active", "running");
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    Set("flap.service", "failed", "failed");  // where it ends
    checks_while = watcher.Checks() - before;
    flapped_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  });
  // Listed while it flapped (a burst is checked once it has lasted 30 ms),
  // and never more often than the gap between checks allows.
  EXPECT_GE(checks_while, 2u) << "over " << flapped_ms << " ms";
  EXPECT_LE(checks_while, static_cast<uint64_t>(flapped_ms / settle.gap_ms) + 2)
      << "over " << flapped_ms << " ms";
  // Whatever was pushed meanwhile, the last push is the state it ended in.
  std::vector<std::string> statuses;
  std::vector<host::Event> events;
  for (int quiet = 0; quiet < 3; ++quiet) {
    events.clear();
    subscription->WaitAndTake(300, &events);
    if (!events.empty()) quiet = -1;
    for (const host::Event& event : events) {
      const Json::Value data = testing_support::ParseJson(event.data);
      if (event.type == "service" && data["service_id"].asString() == "flapper") {
        statuses.push_back(data["record"]["additional"]["status"].asString());
      }
    }
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "error");
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_NE(statuses[i], statuses[i - 1]) << "a push that changed nothing, at " << i;
  }
  watcher.Stop();
}

}  // namespace
