// Answers of read-only calls reused by the server: the bytes are those of an
// answer made afresh, every request still gets its access line, and a change
// made by another process is in the very next answer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using testing_support::ServerTest;

class AnswerReuseTest : public ServerTest {
 protected:
  struct Answer {
    // Stays -1 when no response came, so a failed connection cannot pass for an answer with status
    // 200.
    int status = -1;
    std::string type, body;
    // Type and status count as well as the body, so a reused answer with the right text but
    // another Content-Type is a difference.
    bool operator==(const Answer& o) const {
      return status == o.status && type == o.type && body == o.body;
    }
  };
  Answer Get(const std::string& target, const httplib::Headers& headers = {}) {
    auto res = Client().Get(target, headers);
    if (!res) return Answer();
    return Answer{res->status, res->get_header_value("Content-Type"), res->body};
  }
  Answer PostJson(const std::string& body) {
    auto res = Client().Post("/webapi", body, "application/json");
    if (!res) return Answer();
    return Answer{res->status, res->get_header_value("Content-Type"), res->body};
  }
  // A call by another process, as an administrator's shell makes it.
  int Cli(const std::string& args) {
    // `args` goes into the shell line unquoted, so the caller has to quote any JSON in it. The
    // output is dropped; the tests look at the result of the command and then ask the server.
    return testing_support::Shell("'" QIRO_BINARY_DIR
                                  "/bin/qiro-webapi' call --root '" + root_ + "' " + args +
                                  " > /dev/null");
  }
  std::string FtpStatus() {
    const Json::Value answer = testing_support::ParseJson(Get(kListing).body);
    for (const Json::Value& service : answer["data"]["service"]) {
      if (service["service_id"] == "ftpd") return service["additional"]["status"].asString();
    }
    // Differs from every status the tests expect, so a listing without ftpd fails the comparison
    // instead of passing as a state.
    return "<missing>";
  }
  // The `additional` value is the percent-encoded JSON array ["status"], the field that FtpStatus
  // reads.
  static constexpr const char* kListing =
      "/webapi?api=QIRO.Core.Service&version=1&method=get&additional=%5B%22status%22%5D";
};

TEST_F(AnswerReuseTest, ReusedAnswersAreTheBytesOfFreshOnes) {
  struct Case {
    const char* what;
    std::string target;
    httplib::Headers headers;
  };
  const std::vector<Case> kCases = {
      {"full listing",
       "/webapi?api=QIRO.Core.Service&version=1&method=get&additional="
       "%5B%22status%22%2C%22allow_control%22%2C%22port_info%22%5D",
       {}},
      {"listing in German", kListing, {{"Accept-Language", "de"}}},
      {"port definitions", "/webapi?api=QIRO.Core.Service.PortInfo&version=1&method=load", {}},
      {"target interface", "/webapi?api=QIRO.Core.Service.Conf&version=1&method=get", {}},
  };
  std::vector<Answer> fresh;
  // With reuse off, this server supplies the reference answers. It is stopped before the second
  // one starts, and nothing in between changes a service.
  ASSERT_TRUE(Start({"--reuse-answers", "no"})) << Log();
  for (const Case& c : kCases) fresh.push_back(Get(c.target, c.headers));
  const Answer fresh_post = PostJson(R"({"api":"QIRO.Core.Service","version":1,"method":"get"})");
  Stop();

  ASSERT_TRUE(Start()) << Log();
  for (size_t i = 0; i < kCases.size(); ++i) {
    ASSERT_EQ(fresh[i].status, 200) << kCases[i].what;
    // The first round makes the answer, and the next two can be given from the kept one; all three
    // must match the reference.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(Get(kCases[i].target, kCases[i].headers), fresh[i]) << kCases[i].what;
    }
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(PostJson(R"({"api":"QIRO.Core.Service","version":1,"method":"get"})"), fresh_post);
  }
  // The German listing was already asked for above and can be reused, while the one without the
  // header is new. These two requests are counted in both totals below.
  EXPECT_NE(Get(kListing, {{"Accept-Language", "de"}}).body, Get(kListing).body)
      << "the language is part of what an answer is kept for";
  // All but the first of each kind were given again (unless a file of the
  // root changed meanwhile, which only makes fewer).
  const std::string metrics = Get("/metrics").body;
  // The leading newline ties the match to the start of a sample line, so a comment line of the
  // metrics text that mentions the same name is passed over.
  const std::string::size_type at = metrics.find("\nqiro_api_answers_reused_total ");
  ASSERT_NE(at, std::string::npos) << metrics;
  const long reused = atol(metrics.c_str() + at + strlen("\nqiro_api_answers_reused_total "));
  // Four targets with two repeats each give 8. The two repeated posts and the repeated German
  // listing bring the most possible to 11.
  EXPECT_GE(reused, 8);
  EXPECT_LE(reused, 11);
  Stop();
  // One access line per request, reused or not.
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find(" access "); at != std::string::npos; at = log.find(" access ", at + 1)) {
    ++lines;
  }
  // The second server's requests alone: 12 for the cases, 3 posts, 2 listings for the language
  // check and 1 for the metrics, 18 in all.
  EXPECT_EQ(lines, kCases.size() * 3 + 3 + 2 + 1);
}

TEST_F(AnswerReuseTest, AChangeByAnotherProcessIsInTheNextAnswer) {
  ASSERT_TRUE(Start()) << Log();
  ASSERT_EQ(FtpStatus(), "enable");
  for (int round = 0; round < 10; ++round) {
    // Even rounds stop ftpd and odd ones start it. Round 9 is a start, so the service is enabled
    // again when the faults part begins.
    const bool stop = round % 2 == 0;
    ASSERT_EQ(Cli(std::string("QIRO.Core.Service 1 control 'service=[{\"service_id\":\"ftpd\","
                              "\"action\":\"") + (stop ? "stop" : "start") + "\"}]'"),
              0);
    EXPECT_EQ(FtpStatus(), stop ? "disable" : "enable") << "round " << round;
    // The first question must notice the change; the second may be given the answer just kept,
    // which must hold the new state.
    EXPECT_EQ(FtpStatus(), stop ? "disable" : "enable") << "round " << round << ", asked again";
  }
  // Here no command changes the service: the appearance of the file alone, and later its removal,
  // must make the kept answer stale.
  testing_support::WriteText(root_ + "/faults", "QLIBServiceStatusGet ftpd\n");
  EXPECT_EQ(FtpStatus(), "unknown") << "a faults file written by hand";
  testing_support::Shell("rm '" + root_ + "/faults'");
  EXPECT_EQ(FtpStatus(), "enable");
}

TEST_F(AnswerReuseTest, ClientsAskingWhileTheStateChangesGetWholeAnswersAndTheLastState) {
  ASSERT_TRUE(Start()) << Log();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!done.load()) {
        const std::string status = FtpStatus();
        // Either state is right while the changes run; "unknown", "<missing>" or anything else
        // counts as bad. The counters are atomic because four threads add to them.
        if (status != "enable" && status != "disable") ++bad;
        ++answered;
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    const char* action = round % 2 == 0 ? "stop" : "start";
    // EXPECT and not ASSERT, since returning from here would destroy threads that are still
    // joinable, which ends the whole process.
    EXPECT_EQ(Cli(std::string("QIRO.Core.Service 1 control 'service=[{\"service_id\":\"ftpd\","
                              "\"action\":\"") + action + "\"}]'"),
              0);
    // The command has finished and nothing else changes the service, so the old state is wrong
    // here even if a client had it kept a moment before.
    EXPECT_EQ(FtpStatus(), round % 2 == 0 ? "disable" : "enable") << "round " << round;
  }
  // Must come before the joins, as the clients loop until they see it. The joins in turn must come
  // before the locals that the threads use by reference go away.
  done = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
