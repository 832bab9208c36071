// A running server's answers follow the system's state: a change made by
// another process is in the very next answer, and clients asking while the
// state changes get whole answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using testing_support::ServerTest;

// Each test changes the state through the command line or the file system, then reads it back over
// HTTP from the server it started.
class FreshnessTest : public ServerTest {
 protected:
  std::string Get(const std::string& target) {
    auto res = Client().Get(target);
    return res ? res->body : std::string();
  }
  // A call by another process, as an administrator's shell makes it.
  int Cli(const std::string& args) {
    // The arguments go in unquoted, so callers put their own single quotes around JSON. Output is
    // dropped and only the shell's result is left to check.
    return testing_support::Shell("'" QIRO_BINARY_DIR
                                  "/bin/qiro-webapi' call --root '" + root_ + "' " + args +
                                  " > /dev/null");
  }
  // A service absent from the answer yields "<missing>", which equals no expected status and so
  // fails the caller's check.
  std::string FtpStatus() {
    const Json::Value answer = testing_support::ParseJson(Get(kListing));
    for (const Json::Value& service : answer["data"]["service"]) {
      if (service["service_id"] == "ftpd") return service["additional"]["status"].asString();
    }
    return "<missing>";
  }
  // The last parameter decodes to ["status"], which asks for the field FtpStatus reads.
  static constexpr const char* kListing =
      "/webapi?api=QIRO.Core.Service&version=1&method=get&additional=%5B%22status%22%5D";
};

TEST_F(FreshnessTest, AChangeByAnotherProcessIsInTheNextAnswer) {
  ASSERT_TRUE(Start()) << Log();
  ASSERT_EQ(FtpStatus(), "enable");
  // Even rounds stop and odd rounds start, so round 9 leaves the service enabled, as the last
  // check of this test needs.
  for (int round = 0; round < 10; ++round) {
    const bool stop = round % 2 == 0;
    ASSERT_EQ(Cli(std::string("QIRO.Core.Service 1 control 'service=[{\"service_id\":\"ftpd\","
                              "\"action\":\"") + (stop ? "stop" : "start") + "\"}]'"),
              0);
    EXPECT_EQ(FtpStatus(), stop ? "disable" : "enable") << "round " << round;
    EXPECT_EQ(FtpStatus(), stop ? "disable" : "enable") << "round " << round << ", asked again";
  }
  testing_support::WriteText(root_ + "/faults", "QLIBServiceStatusGet ftpd\n");
  EXPECT_EQ(FtpStatus(), "unknown") << "a faults file written by hand";
  testing_support::Shell("rm '" + root_ + "/faults'");
  EXPECT_EQ(FtpStatus(), "enable");
}

TEST_F(FreshnessTest, ClientsAskingWhileTheStateChangesGetWholeAnswersAndTheLastState) {
  ASSERT_TRUE(Start()) << Log();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) {
        const std::string status = FtpStatus();
        // An answer may fall on either side of a change, so both states pass; an empty or missing
        // status counts as bad.
        if (status != "enable" && status != "disable") ++bad;
        ++answered;
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    const char* action = round % 2 == 0 ? "stop" : "start";
    // EXPECT rather than ASSERT while the clients run: an early return would destroy joinable
    // threads and end the process.
    EXPECT_EQ(Cli(std::string("QIRO.Core.Service 1 control 'service=[{\"service_id\":\"ftpd\","
                              "\"action\":\"") + action + "\"}]'"),
              0);
    EXPECT_EQ(FtpStatus(), round % 2 == 0 ? "disable" : "enable") << "round " << round;
  }
  done = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one answer, a zero count of bad ones would prove nothing.
  EXPECT_GT(answered.load(), 0);
}

TEST_F(FreshnessTest, ARootGivenAsALinkIsFollowedWhereverItPointsAtEachRequest) {
  // The root as a deployment swaps it: a link to one of two copies, pointed
  // at the other while the server runs.
  ASSERT_EQ(testing_support::Shell("cd '" + dir_ + "' && mv root a && cp -R a b && ln -s a root"),
            0);
  ASSERT_TRUE(Start()) << Log();
  ASSERT_EQ(FtpStatus(), "enable");
  // Cli() would go through root_, so the call names copy b by its own path.
  ASSERT_EQ(testing_support::Shell("'" QIRO_BINARY_DIR "/bin/qiro-webapi' call --root '" + dir_ +
                                   "/b' QIRO.Core.Service 1 control "
                                   "'service=[{\"service_id\":\"ftpd\",\"action\":\"stop\"}]'"
                                   " > /dev/null"),
            0);
  EXPECT_EQ(FtpStatus(), "enable") << "the copy the link does not name";
  const auto point_at = [&](const char* copy) {
    // The rename replaces the old link in one step, so root is never absent. Without -T, mv would
    // follow the link and put root.new inside the copy.
    return testing_support::Shell("cd '" + dir_ + "' && ln -s " + copy +
                                  " root.new && mv -T root.new root");
  };
  ASSERT_EQ(point_at("b"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FtpStatus(), "disable") << "after the swap, " << i;
  ASSERT_EQ(point_at("a"), 0);
  // Only b was stopped, so a still reports its own state.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FtpStatus(), "enable") << "swapped back, " << i;
  testing_support::StopRecordedServices(dir_ + "/b");
}

}  // namespace
