// The watcher: changes made by another process reach subscribers, an
// unchanged root publishes nothing, and its checks change no file and log a
// lasting failure once.
#include "state_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

class StateWatcherTest : public testing_support::RootTest {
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

TEST_F(StateWatcherTest, ChangesByAnotherProcessArriveWithinTwoSeconds) {
  host::EventHub hub;
  host::StateWatcher watcher(modules_, &hub);
  std::string error;
  ASSERT_TRUE(watcher.Start(&error)) << error;
  auto subscription = hub.Subscribe("");
  // An unchanged root publishes nothing.
  std::vector<host::Event> events;
  subscription->WaitAndTake(1300, &events);
  EXPECT_TRUE(events.empty()) << events.size() << " " << (events.empty() ? "" : events[0].data);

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

  // A service the page lists though it takes no start or stop action: its
  // start setting changed by hand in the registry.
  std::string registry = Read("usr/qiro/services.json");
  const std::string iscsi = R"("id": "iscsitrg", "display_name": "iSCSI Target", "run_key": 2)";
  ASSERT_NE(registry.find(iscsi), std::string::npos);
  registry.replace(registry.find(iscsi) + iscsi.size() - 1, 1, "1");
  Write("usr/qiro/services.json", registry);
  const Json::Value target = WaitFor(subscription.get(), "service", 2000);
  ASSERT_TRUE(target.isObject()) << "no service event within 2 s";
  EXPECT_EQ(target["service_id"].asString(), "iscsitrg");
  EXPECT_TRUE(target["record"]["enable"].asBool()) << target.toStyledString();
  EXPECT_FALSE(target["record"]["additional"]["allow_control"].asBool());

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

// Every file under `dir` with its bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = testing_support::ReadText(entry.path().string());
    }
  }
  return files;
}

TEST_F(StateWatcherTest, ChecksChangeNoFileAndLogALastingFailureOnceAndItsEnd) {
  const std::string definitions = Read("usr/qiro/firewall/services.json");
  Write("usr/qiro/firewall/services.json", "not json");
  // No interface set: Conf get would write its default.
  Write("etc/qiroinfo.conf", "hostname=\"testbox\"\n");
  const auto before = Files(root_);
  std::mutex mu;
  std::vector<std::string> lines;
  host::EventHub hub;
  // Checks every 10 ms: half a minute's worth of once-a-second checks in well
  // under a second on an idle machine.
  host::StateWatcher watcher(modules_, &hub, 10, [&](int, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(text);
  });
  std::string error;
  ASSERT_TRUE(watcher.Start(&error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (watcher.Checks() < 30 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(watcher.Checks(), 30u);
  EXPECT_EQ(Files(root_), before) << "a check wrote a file";
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(lines.size(), 1u) << "the failure is logged once, not at each check";
    EXPECT_NE(lines[0].find("services.json"), std::string::npos) << lines[0];
  }

  Write("usr/qiro/firewall/services.json", definitions);
  bool cleared = false;
  for (int waited = 0; waited < 2000 && !cleared; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(mu);
    cleared = lines.size() > 1;
  }
  watcher.Stop();
  ASSERT_EQ(lines.size(), 2u) << "one line when the failure clears";
  EXPECT_NE(lines[1].find("no longer log"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("services.json"), std::string::npos) << lines[1];
}

}  // namespace
