// The watcher: changes made by another process reach subscribers, and an
// unchanged root publishes nothing.
#include "root_watcher.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

namespace {

class RootWatcherTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
  }
  // Waits up to `ms` for an event of `type`; its data, or null.
  Json::Value WaitFor(host::Subscription* subscription, const std::string& type, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<host::Event> events;
      subscription->WaitAndTake(50, &events);
      for (const host::Event& event : events) {
        if (event.type == type) return testing_support::ParseJson(event.data);
      }
    }
    return Json::Value();
  }
  host::ModuleSet modules_;
};

TEST_F(RootWatcherTest, ChangesByAnotherProcessArriveWithinTwoSeconds) {
  host::EventHub hub;
  host::RootWatcher watcher(modules_, &hub);
  std::string error;
  ASSERT_TRUE(watcher.Start(&error)) << error;
  auto subscription = hub.Subscribe("");
  // An unchanged root, past a safety check, publishes nothing.
  std::vector<host::Event> events;
  subscription->WaitAndTake(host::RootWatcher::kSafetyCheckMs + 300, &events);
  EXPECT_TRUE(events.empty()) << events.size() << " " << (events.empty() ? "" : events[0].data);
  EXPECT_GE(watcher.Checks(), 1u);

  ASSERT_EQ(testing_support::Shell("'" QIRO_BINARY_DIR "/bin/qiro-webapi' call --root '" + root_ +
                                   "' QIRO.Core.Service 1 control "
                                   "'service=[{\"service_id\":\"ftpd\",\"action\":\"start\"}]' "
                                   ">/dev/null"),
            0);
  const Json::Value service = WaitFor(subscription.get(), "service", 2000);
  ASSERT_TRUE(service.isObject()) << "no service event within 2 s";
  EXPECT_EQ(service["service_id"].asString(), "ftpd");
  EXPECT_TRUE(service["record"]["enable"].asBool());
  EXPECT_EQ(service["record"]["additional"]["status"].asString(), "enable")
      << service.toStyledString();
  EXPECT_TRUE(service["record"]["additional"]["port_info"].isArray());

  // An edit of the configuration by hand.
  Write("etc/qiroinfo.conf", "service_fw_target_interface=\"eth1\"\n");
  const Json::Value interface = WaitFor(subscription.get(), "interface", 2000);
  ASSERT_TRUE(interface.isObject()) << "no interface event within 2 s";
  EXPECT_EQ(interface["interface"].asString(), "eth1");

  // A service that leaves the registry: the clients reload everything.
  Write("usr/qiro/services.json", R"([{"id":"samba","display_name":"SMB","status":1}])");
  EXPECT_TRUE(WaitFor(subscription.get(), "resync", 2000).isObject());
  watcher.Stop();
}

}  // namespace
