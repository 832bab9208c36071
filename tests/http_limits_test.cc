// The server under clients that misbehave: idle and dripping sockets,
// pipelining, oversized and unauthenticated bodies, stop signals at start,
// slow module calls; and what every answer carries (security headers, Host
// checks, the JSON error form under /webapi).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include <poll.h>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using testing_support::ParseJson;
using testing_support::RawConnection;
using testing_support::StatusCodes;

class LimitsTest : public testing_support::ServerTest {
 protected:
  std::string Head(const std::string& method, const std::string& target,
                   const std::string& extra = "", bool token = true) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\n" + (token ? "Authorization: Bearer " + token_ + "\r\n" : "") + extra + "\r\n";
  }
  static constexpr const char* kConfGet = "/webapi?api=QIRO.Core.Service.Conf&version=1&method=get";
};

TEST_F(LimitsTest, IdleAndDrippingSocketsDoNotDelayOtherClients) {
  ASSERT_TRUE(Start()) << Log();
  std::vector<std::unique_ptr<RawConnection>> idle, drip;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  for (int i = 0; i < 32; ++i) drip.push_back(std::make_unique<RawConnection>(port_));
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    const std::string head = Head("GET", kConfGet);
    for (size_t at = 0; !done && at < head.size() - 2; ++at) {
      for (auto& c : drip) c->Send(head.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Every request of another client is answered, each well within a second.
  httplib::Client client = Client();
  client.set_read_timeout(1, 0);
  client.set_connection_timeout(1, 0);
  for (int i = 0; i < 20; ++i) {
    auto res = client.Get(kConfGet);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  done = true;
  dripper.join();
}

TEST_F(LimitsTest, PipelinedRequestsAreAllAnsweredInOrder) {
  ASSERT_TRUE(Start()) << Log();
  const std::string json = R"({"api":"Nope","version":1,"method":"get"})";
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(Head("GET", kConfGet) + Head("GET", "/webapi/nothing") +
                     Head("POST", "/webapi",
                          "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(json.size()) + "\r\n") +
                     json + Head("GET", "/webapi?api=QIRO.Core.Service&version=1&method=get")));
  const std::string answers = c.ReadAnswers(4, 10);
  EXPECT_EQ(StatusCodes(answers), (std::vector<int>{200, 404, 404, 200})) << answers;
  EXPECT_NE(answers.find("service_fw_target_interface"), std::string::npos);
  EXPECT_NE(answers.find(R"("detail":"no such API")"), std::string::npos);
  EXPECT_LT(answers.find("service_fw_target_interface"), answers.find("no such path"));
}

TEST_F(LimitsTest, BodiesOverTheLimitOrWithoutTokenAreRefusedUnread) {
  ASSERT_TRUE(Start()) << Log();
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::string post_json = "Content-Type: application/json\r\n";
  const Case kCases[] = {
      {"no token, long body", Head("POST", "/webapi", post_json + "Content-Length: 200000000\r\n", false), 401},
      {"no token, chunked", Head("POST", "/webapi", post_json + "Transfer-Encoding: chunked\r\n", false), 401},
      {"token, declared too long", Head("POST", "/webapi", post_json + "Content-Length: 1048577\r\n"), 413},
  };
  for (const Case& c : kCases) {
    RawConnection conn(port_);
    // Only the head is sent: the answer must come without the body.
    ASSERT_TRUE(conn.Send(c.head));
    EXPECT_EQ(StatusCodes(conn.ReadAnswers(1, 5)), std::vector<int>{c.status}) << c.what;
  }
  // Chunked bodies of 32 MiB from several clients at once: 413 for each,
  // and the server keeps no more than the 1 MiB limit of each (plus what a
  // sanitizer holds back of freed memory).
  const long before = testing_support::ResidentKiB(pid_);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      RawConnection conn(port_);
      conn.Send(Head("POST", "/webapi", post_json + "Transfer-Encoding: chunked\r\n"));
      const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
      for (int i = 0; i < 512 && conn.Send(chunk); ++i) {
      }
      if (StatusCodes(conn.ReadAnswers(1, 5)) == std::vector<int>{413}) ++refused;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_LT(testing_support::ResidentKiB(pid_) - before, 32 * 1024);
  // A head past 16 KiB is 431; the server goes on.
  RawConnection big(port_);
  big.Send(Head("GET", kConfGet, "X-Big: " + std::string(20000, 'a') + "\r\n"));
  EXPECT_EQ(StatusCodes(big.ReadAnswers(1, 5)), std::vector<int>{431});
  EXPECT_EQ(Post(R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"get"})").first, 200);
}

TEST_F(LimitsTest, StopSignalAtAnyMomentOfStartEndsTheServerWithZero) {
  std::mt19937 random(12345);
  for (int round = 0; round < 24; ++round) {
    const pid_t pid = testing_support::SpawnQuietly(
        {QIRO_BINARY_DIR "/bin/qiro-webapi", "serve", "--root", root_, "--listen", "127.0.0.1:0"});
    ASSERT_GT(pid, 0);
    // From the moment the program takes over its signals (before that, the
    // default action is the kernel's), at a random point of its start.
    const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
    for (int i = 0; i < 2000; ++i) {
      const std::string status = testing_support::ReadText(status_file);
      const auto at = status.find("SigBlk:");
      if (at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) &
                                      (1ull << (SIGTERM - 1))) != 0) {
        break;
      }
      usleep(500);
    }
    usleep(static_cast<useconds_t>(random() % 40000));
    kill(pid, round % 2 ? SIGTERM : SIGINT);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
      ended = waitpid(pid, &status, WNOHANG);
      if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "round " << round << ": still running 5 s after the signal";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
}

// Adds a service that ignores SIGTERM (its stop waits the 5 s until SIGKILL)
// to the root; returns the start of its control request.
std::string AddSlowService(const std::string& root) {
  Json::Value services = ParseJson(testing_support::ReadText(root + "/usr/qiro/services.json"));
  Json::Value slow;
  slow["id"] = "slowd";
  slow["display_name"] = "Slow";
  slow["exec"].append("sh");
  slow["exec"].append("-c");
  slow["exec"].append("trap '' TERM; exec sleep 60");
  services.append(slow);
  testing_support::WriteText(root + "/usr/qiro/services.json", services.toStyledString());
  return R"({"api":"QIRO.Core.Service","version":1,"method":"control",
      "params":{"service":[{"service_id":"slowd","action":")";
}

TEST_F(LimitsTest, ALongControlRequestDelaysNoGet) {
  const std::string control = AddSlowService(root_);
  ASSERT_TRUE(Start()) << Log();
  ASSERT_TRUE(Post(control + R"(start"}]}})").second["success"].asBool());
  std::pair<int, Json::Value> stopped;
  std::atomic<bool> stop_done{false};
  std::thread stop([&] {
    stopped = Post(control + R"(stop"}]}})");
    stop_done = true;
  });
  usleep(200000);
  httplib::Client client = Client();
  client.set_read_timeout(1, 0);
  for (int i = 0; i < 10 && !stop_done; ++i) {
    auto res = client.Get(kConfGet);
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
    auto listing = client.Get("/webapi?api=QIRO.Core.Service&version=1&method=get&service_id=samba");
    ASSERT_TRUE(listing) << i;
    EXPECT_EQ(listing->status, 200);
    usleep(200000);
  }
  EXPECT_FALSE(stop_done.load()) << "the stop was expected to take seconds";
  stop.join();
  EXPECT_EQ(stopped.first, 200);
}

// Requests that arrive on a connection while its previous request is still
// with a worker are answered after it, in order.
TEST_F(LimitsTest, RequestsSentDuringALongRequestAreAnsweredAfterIt) {
  const std::string control = AddSlowService(root_);
  ASSERT_TRUE(Start()) << Log();
  ASSERT_TRUE(Post(control + R"(start"}]}})").second["success"].asBool());
  const std::string stop = control + R"(stop"}]}})";
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(Head("POST", "/webapi",
                          "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(stop.size()) + "\r\n") +
                     stop));
  usleep(300000);
  ASSERT_TRUE(c.Send(Head("GET", kConfGet)));
  usleep(100000);
  ASSERT_TRUE(c.Send(Head("GET", "/webapi/nothing")));
  const std::string answers = c.ReadAnswers(3, 20);
  EXPECT_EQ(StatusCodes(answers), (std::vector<int>{200, 200, 404})) << answers;
  // The Conf get's answer is the second one, not the first.
  const auto second = answers.find("HTTP/1.1", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_GT(answers.find("service_fw_target_interface"), second) << answers;
  EXPECT_LT(answers.find("service_fw_target_interface"), answers.find("no such path"));
}

// A client that reads nothing for a while: answers that the socket cannot take at once (more than the kernel's
// buffers hold) are finished later, whole and in order, as the client
// reads. Each request is sent on its own, so that it is parsed alone.
TEST_F(LimitsTest, AnswersASlowReaderCannotTakeAtOnceArriveWholeAndInOrder) {
  ASSERT_TRUE(Start()) << Log();
  RawConnection c(port_);
  const int kRequests = 480;  // 420 of 15 KB, more than the socket buffers hold
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(c.Send(Head("GET", i % 8 == 7 ? kConfGet : "/services.js"))) << i;
    usleep(1000);
  }
  // Read until the server has been silent for half a second.
  std::string answers;
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) break;
    char buffer[65536];
    const ssize_t n = recv(c.fd(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answers.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> types;
  int ok = 0;
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1)) {
    if (answers.compare(at, 17, "HTTP/1.1 200 OK\r\n") == 0) ++ok;
    const auto type = answers.find("\r\nContent-Type: ", at) + 16;
    types.push_back(answers.substr(type, answers.find("\r\n", type) - type));
  }
  EXPECT_EQ(ok, kRequests);
  ASSERT_EQ(types.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_NE(types[i].find(i % 8 == 7 ? "json" : "javascript"), std::string::npos) << i << types[i];
  }
  // The last answer, a Conf get, is whole.
  EXPECT_EQ(answers.compare(answers.size() - 2, 2, "}\n"), 0) << answers.substr(answers.size() - 200);
}

TEST_F(LimitsTest, EveryAnswerCarriesTheSecurityHeaders) {
  ASSERT_TRUE(Start()) << Log();
  httplib::Client client = Client();
  for (const char* path : {"/", "/app.js", kConfGet, "/webapi/nothing", "/nothing.html"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos)
        << path;
  }
  EXPECT_EQ(client.Get(kConfGet)->get_header_value("Cache-Control"), "no-store");
}

TEST_F(LimitsTest, HostMustNameThisServer) {
  ASSERT_TRUE(Start({"--allow-host", "nas.example"})) << Log();
  const std::string port = ":" + std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const Case kCases[] = {{"127.0.0.1" + port, 200}, {"localhost" + port, 200},
                         {"LOCALHOST", 200},         {"nas.example" + port, 200},
                         {"evil.example" + port, 421}, {"127.0.0.2" + port, 421}};
  for (const Case& c : kCases) {
    RawConnection conn(port_);
    conn.Send(std::string("GET ") + kConfGet + " HTTP/1.1\r\nHost: " + c.host +
              "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n");
    EXPECT_EQ(StatusCodes(conn.ReadAnswers(1, 5)), std::vector<int>{c.status}) << c.host;
  }
}

TEST_F(LimitsTest, RefusalsUnderWebapiAreJsonErrors) {
  ASSERT_TRUE(Start()) << Log();
  struct Case {
    std::string request;
    int status;
    const char* allow;  // the Allow header expected, or nullptr
    bool json;
  };
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const Case kCases[] = {
      {Head("GET", "/webapi/nothing"), 404, nullptr, true},
      {Head("GET", "/webapi/nothing", "", false), 401, nullptr, true},
      {Head("DELETE", "/webapi"), 405, "GET, POST", true},
      {Head("HEAD", kConfGet, "Connection: close\r\n"), 405, "GET, POST", false},
      {Head("POST", "/", "Content-Length: 0\r\n"), 405, "GET, HEAD", true},
      {Head("GET", kConfGet, auth), 400, nullptr, true},  // two Authorization headers
      {Head("GET", "/app.js%00.html"), 404, nullptr, false},
      {Head("GET", "/../../etc/passwd"), 404, nullptr, false},
  };
  for (const Case& c : kCases) {
    RawConnection conn(port_);
    conn.Send(c.request);
    const std::string answer = conn.ReadAnswers(1, 5);
    EXPECT_EQ(StatusCodes(answer), std::vector<int>{c.status}) << c.request;
    if (c.allow != nullptr) {
      EXPECT_NE(answer.find(std::string("\r\nAllow: ") + c.allow + "\r\n"), std::string::npos)
          << answer;
    }
    const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    if (c.json) {
      EXPECT_EQ(ParseJson(body)["error"]["code"].asInt(), c.status) << answer;
    } else if (c.status == 404) {
      EXPECT_NE(answer.find("Content-Type: text/html"), std::string::npos) << answer;
    }
  }
}

}  // namespace
