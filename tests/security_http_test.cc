// qiro-webapi serve against what a hostile client or a careless operator
// does: floods of refusals and sign-in guesses, text that is not UTF-8,
// sessions that end while a stream is open, odd files in the page folder,
// commands run as root. Driven over HTTP and the command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "server_fixture.h"
#include "test_support.h"
#include "text_check.h"

namespace {

using testing_support::ParseJson;
using testing_support::RawConnection;
using Clock = std::chrono::steady_clock;

class SecurityTest : public testing_support::ServerTest {
 protected:
  bool Start(const std::vector<std::string>& extra = {}) {
    if (!ServerTest::Start(extra)) return false;
    viewer_ = testing_support::ReadToken(root_ + "/etc/webapi-viewer.token");
    return true;
  }
  httplib::Client As(const std::string& token) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    if (!token.empty()) client.set_bearer_token_auth(token.c_str());
    return client;
  }
  // A session token for the sign-in code `code`, "" when refused.
  std::string SignIn(const std::string& code) {
    auto res = As("").Post("/webapi/session", "{\"code\":\"" + code + "\"}", "application/json");
    if (!res || res->status != 200) return "";
    return ParseJson(res->body)["data"]["token"].asString();
  }
  std::string Interface() {
    auto res = As(token_).Get("/webapi?api=QIRO.Core.Service.Conf&version=1&method=get");
    return res ? ParseJson(res->body)["data"]["service_fw_target_interface"].asString() : "?";
  }
  static std::string SetInterface(const std::string& name, const std::string& note = "") {
    return R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"set","params":{"service_fw_target_interface":")" +
           name + "\"" + (note.empty() ? "" : ",\"note\":\"" + note + "\"") + "}}";
  }
  // Opens the event stream with `token`; the connection is returned with
  // the answer's head read.
  std::unique_ptr<RawConnection> OpenStream(const std::string& token,
                                            const std::string& path = "/webapi/events") {
    auto stream = std::make_unique<RawConnection>(port_);
    stream->Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                 token + "\r\n\r\n");
    return stream;
  }
  // Whether the server ends `stream` within `ms` (what it sends is read and
  // dropped); false when it is still open then.
  static bool EndsWithin(RawConnection& stream, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{stream.fd(), POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buffer[4096];
      if (read(stream.fd(), buffer, sizeof(buffer)) <= 0) return true;
    }
  }
  size_t LogLinesWith(const std::string& text) {
    std::stringstream lines(Log());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos;
    return count;
  }

  std::string viewer_;
};

TEST_F(SecurityTest, ABatchHasOneBudgetForAllItsCalls) {
  ASSERT_TRUE(Start()) << Log();
  std::string ids;
  for (int i = 0; i < 1024; ++i) ids += std::string(i ? "," : "") + (i % 2 ? "\"ftpd\"" : "\"sshd\"");
  const std::string listing =
      R"({"api":"QIRO.Core.Service","version":1,"method":"get","params":{"service_id":[)" + ids +
      R"(],"additional":["status","allow_control","port_info"]}})";
  const std::string page =
      R"({"api":"QIRO.Core.Service","version":1,"method":"get","params":{"additional":["status","allow_control","port_info"]}})";
  struct Case {
    const char* what;
    const std::string& call;
    int answered;  // calls of the 64 that run; the rest answer 413
  };
  const Case kCases[] = {
      {"64 listings of 1,024 services each", listing, 1},
      {"64 listings as the page asks", page, 64},
  };
  for (const Case& c : kCases) {
    std::string batch = "[";
    for (int i = 0; i < 64; ++i) batch += (i ? "," : "") + c.call;
    batch += "]";
    auto res = As(viewer_).Post("/webapi", batch, "application/json");
    ASSERT_TRUE(res) << c.what;
    ASSERT_EQ(res->status, 200) << c.what;
    EXPECT_LT(res->body.size(), 2u << 20) << c.what;
    const Json::Value answers = ParseJson(res->body);
    ASSERT_EQ(answers.size(), 64u) << c.what;
    for (Json::ArrayIndex i = 0; i < answers.size(); ++i) {
      if (static_cast<int>(i) < c.answered) {
        EXPECT_TRUE(answers[i]["success"].asBool()) << c.what << " " << i;
      } else {
        EXPECT_EQ(answers[i]["error"]["code"].asInt(), 413) << c.what << " " << i;
        EXPECT_NE(answers[i]["error"]["detail"].asString().find("ask for the rest"),
                  std::string::npos);
      }
    }
  }
}

TEST_F(SecurityTest, ALogGetCountsItsConnectionLookupInTheBudget) {
  ASSERT_TRUE(Start()) << Log();
  std::string ids;
  for (int i = 0; i < 1024; ++i) ids += std::string(i ? "," : "") + (i % 2 ? "\"ftpd\"" : "\"sshd\"");
  const std::string listing =
      R"({"api":"QIRO.Core.Service","version":1,"method":"get","params":{"service_id":[)" + ids +
      R"(],"additional":["status","allow_control","port_info"]}})";
  const std::string log_get =
      R"({"api":"QIRO.Core.Service.Log","version":1,"method":"get","params":{"service_id":"rsyncd","lines":1}})";
  struct Case {
    const char* what;
    int log_gets;      // first, then the listing when `with_listing`
    bool with_listing;
    int answered;      // calls that run; the rest answer 413
  };
  const Case kCases[] = {
      {"64 Log gets (the page's read of 64 services)", 64, false, 64},
      {"63 Log gets and a listing of 1,024 services", 63, true, 63},
      {"a Log get and a listing of 1,024 services", 1, true, 2},
  };
  for (const Case& c : kCases) {
    std::string batch = "[";
    for (int i = 0; i < c.log_gets; ++i) batch += (i ? "," : "") + log_get;
    if (c.with_listing) batch += "," + listing;
    batch += "]";
    auto res = As(viewer_).Post("/webapi", batch, "application/json");
    ASSERT_TRUE(res) << c.what;
    const Json::Value answers = ParseJson(res->body);
    ASSERT_EQ(answers.size(), static_cast<Json::ArrayIndex>(c.log_gets + c.with_listing)) << c.what;
    for (Json::ArrayIndex i = 0; i < answers.size(); ++i) {
      if (static_cast<int>(i) < c.answered) {
        EXPECT_TRUE(answers[i]["success"].asBool()) << c.what << " " << i;
      } else {
        EXPECT_EQ(answers[i]["error"]["code"].asInt(), 413) << c.what << " " << i;
      }
    }
  }
}

TEST_F(SecurityTest, RefusalsNeitherRotateOutChangesNorKeepTheirBodies) {
  ASSERT_TRUE(Start()) << Log();
  for (const char* name : {"eth0", "eth1", "eth0"}) {
    ASSERT_EQ(Post(SetInterface(name)).first, 200);
  }
  // A change whose request is larger than an entry may be keeps its sizes.
  ASSERT_EQ(Post(SetInterface("eth1", std::string(100 * 1024, 'n'))).first, 200);
  // Refused bodies of nearly 1 MiB each: enough, whole, to rotate every
  // generation many times over.
  const std::string refused = R"({"api":"QIRO.Core.Service","version":1,"method":"control","params":{"service":[{"service_id":"ftpd","action":"start"}],"pad":")" +
                              std::string(1000 * 1000, 'x') + "\"}}";
  httplib::Client viewer = As(viewer_);
  for (int i = 0; i < 30; ++i) {
    auto res = viewer.Post("/webapi", refused, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 403) << res->body;
  }
  auto res = As(token_).Get("/webapi/activity?limit=500");
  ASSERT_TRUE(res);
  const Json::Value entries = ParseJson(res->body)["data"]["entries"];
  size_t changes = 0, refusals = 0;
  for (const Json::Value& entry : entries) {
    if (entry["role"].asString() == "admin") {
      ++changes;
      EXPECT_EQ(entry["outcome"].asString(), "success");
    } else {
      ++refusals;
      EXPECT_EQ(entry["outcome"].asString(), "refused");
      EXPECT_FALSE(entry.isMember("request"));
      EXPECT_TRUE(entry["request_truncated"].asBool());
      EXPECT_EQ(entry["params"]["pad"].asUInt64(), 1000u * 1000 + 2);
      EXPECT_EQ(entry["params"]["service"].asUInt64(), 40u);
    }
  }
  EXPECT_EQ(changes, 4u) << res->body.substr(0, 2000);
  EXPECT_EQ(refusals, 30u);
  // Newest first: the big change is its sizes, the others as asked.
  EXPECT_EQ(entries[30]["params"]["note"].asUInt64(), 100u * 1024 + 2);
  EXPECT_TRUE(entries[30]["request_truncated"].asBool());
  EXPECT_EQ(entries[31]["request"]["service_fw_target_interface"].asString(), "eth0");
  // Either kind alone.
  res = As(viewer_).Get("/webapi/activity?kind=changes&limit=2");
  ASSERT_TRUE(res);
  EXPECT_EQ(ParseJson(res->body)["data"]["entries"][1]["request"]["service_fw_target_interface"],
            "eth0");
  res = As(viewer_).Get("/webapi/activity?kind=refusals&limit=500");
  ASSERT_TRUE(res);
  EXPECT_EQ(ParseJson(res->body)["data"]["entries"].size(), 30u);
  res = As(viewer_).Get("/webapi/activity?kind=admin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // No line of either file is larger than an entry may be.
  for (const char* file : {"/var/log/webapi-activity.jsonl", "/var/log/webapi-activity-refused.jsonl"}) {
    std::stringstream lines(testing_support::ReadText(root_ + file));
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_LE(line.size(), 16u * 1024) << file;
    }
    EXPECT_GT(count, 0u) << file;
  }
  // Refused requests of a few KiB and less keep what they tried; larger
  // ones their summary.
  const std::string small_stop =
      R"({"api":"QIRO.Core.Service","version":1,"method":"control","params":{"service":[{"service_id":"sshd","action":"stop"}],"pad":")";
  struct Refusal {
    size_t pad;
    bool kept;
  };
  const Refusal kRefusals[] = {{0, true}, {3900, true}, {4100, false}};
  for (const Refusal& r : kRefusals) {
    auto small = viewer.Post("/webapi", small_stop + std::string(r.pad, 'y') + "\"}}",
                             "application/json");
    ASSERT_TRUE(small);
    ASSERT_EQ(small->status, 403);
    auto newest = As(token_).Get("/webapi/activity?kind=refusals&limit=1");
    ASSERT_TRUE(newest);
    const Json::Value entry = ParseJson(newest->body)["data"]["entries"][0];
    EXPECT_EQ(entry["request"]["service"][0]["service_id"].asString() == "sshd", r.kept) << r.pad;
    EXPECT_EQ(entry.isMember("params"), !r.kept) << r.pad;
  }
}

TEST_F(SecurityTest, JsonBodiesThatAreNotUtf8AreRefusedBeforeAnyCallRuns) {
  ASSERT_TRUE(Start()) << Log();
  const std::string before = Interface();
  ASSERT_NE(before, "eth0");
  struct Case {
    const char* what;
    std::string bad_value;  // as it stands between the quotes of a JSON string
    const char* detail;
  };
  const Case kCases[] = {
      {"a byte that is no UTF-8", "eth\xff", "the body is not valid UTF-8"},
      {"an overlong form", "\xc0\xaf", "the body is not valid UTF-8"},
      {"an encoded surrogate", "\xed\xa0\x80", "the body is not valid UTF-8"},
      {"a lone low surrogate escape", "\\udc00", "half a surrogate pair"},
      {"a high surrogate escape without its pair", "\\ud800\\u0041", "half a surrogate pair"},
  };
  for (const Case& c : kCases) {
    // The first call of the batch is good; none of it may run.
    const std::string body = "[" + SetInterface("eth0") + "," + SetInterface(c.bad_value) + "]";
    const auto answer = Post(body);
    EXPECT_EQ(answer.first, 400) << c.what;
    EXPECT_NE(answer.second["error"]["detail"].asString().find(c.detail), std::string::npos)
        << c.what << ": " << answer.second["error"]["detail"].asString();
  }
  // A well-formed pair of escapes is a character like any other.
  EXPECT_EQ(Post(SetInterface("\\ud83d\\ude00")).first, 200);
  EXPECT_EQ(Interface(), before);
  const std::string activity = testing_support::ReadText(root_ + "/var/log/webapi-activity.jsonl");
  std::stringstream lines(activity);
  size_t entries = 0;
  for (std::string line; std::getline(lines, line); ++entries) {
    EXPECT_TRUE(qiro::ValidUtf8(line)) << line;
  }
  EXPECT_EQ(entries, 1u) << activity;
}

TEST_F(SecurityTest, SignInAttemptsAreRateLimitedAndRefusalsDoNotFloodTheLog) {
  ASSERT_TRUE(Start()) << Log();
  httplib::Client client = As("");
  int refused = 0, slowed = 0;
  std::string retry_after;
  // The bounds below are rates: they are checked against the time the run
  // took, which a loaded machine stretches.
  const auto started = Clock::now();
  const auto seconds_since_start = [&started] {
    return std::chrono::duration<double>(Clock::now() - started).count();
  };
  for (int i = 0; i < 200; ++i) {
    auto res = client.Post("/webapi/session", R"({"code":"00"})", "application/json");
    ASSERT_TRUE(res);
    if (res->status == 401) ++refused;
    if (res->status == 429) {
      ++slowed;
      retry_after = res->get_header_value("Retry-After");
    }
  }
  // 10 a second with a burst of 10: no more attempts are taken than that
  // allows in the time the run took (far less than the 19 s that 190 more
  // would need).
  const double attempts_seconds = seconds_since_start();
  EXPECT_LE(refused, 10 + 10 * attempts_seconds + 1) << attempts_seconds << " s";
  EXPECT_LT(refused, 200);
  EXPECT_EQ(refused + slowed, 200);
  EXPECT_GE(std::stoi(retry_after.empty() ? "0" : retry_after), 1);
  // Requests without a token, as fast as they come.
  for (int i = 0; i < 300; ++i) {
    auto res = client.Get("/webapi?api=QIRO.Core.Service&version=1&method=list");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 401);
  }
  // A good code is still taken once the address has waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(SignIn(code_).empty());
  const double run_seconds = seconds_since_start();
  ASSERT_EQ(Stop(), 0);
  // Refusals of anyone's requests take at most 20 lines a second (the rest
  // are summed up), of 500 refused requests; the one sign-in has its own.
  EXPECT_LE(static_cast<double>(LogLinesWith("signin client=") + LogLinesWith("code=401")),
            20 * (run_seconds + 1) + 1)
      << run_seconds << " s\n" << Log();
  EXPECT_GE(LogLinesWith("more unauthenticated requests"), 1u) << Log();
}

TEST_F(SecurityTest, ASignInCodeSignsInOnceAcrossARestart) {
  ASSERT_TRUE(Start()) << Log();
  const std::string first = code_;
  ASSERT_FALSE(SignIn(first).empty());
  ASSERT_EQ(Stop(), 0);
  ASSERT_TRUE(Start()) << Log();
  auto res = As("").Post("/webapi/session", "{\"code\":\"" + first + "\"}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_NE(res->body.find("already used"), std::string::npos) << res->body;
  EXPECT_FALSE(SignIn(code_).empty());
}

TEST_F(SecurityTest, ASessionThatEndsClosesEveryStreamItOpened) {
  struct Case {
    const char* how;
    std::vector<std::string> serve_options;
  };
  const Case kCases[] = {
      {"DELETE", {}},
      {"POST /webapi/session/end", {}},
      {"expiry", {"--session-timeout", "1"}},
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(Start(c.serve_options)) << Log();
    const std::string session = SignIn(code_);
    ASSERT_FALSE(session.empty()) << c.how;
    auto stream = OpenStream(session);
    auto log = OpenStream(session, "/webapi/service-log?service_id=rsyncd");
    auto scripts = OpenStream(token_);  // the token file's stream is no session's
    EXPECT_FALSE(EndsWithin(*stream, 300)) << c.how;
    EXPECT_FALSE(EndsWithin(*log, 100)) << c.how;
    const std::string how = c.how;
    if (how == "DELETE") {
      ASSERT_TRUE(As(session).Delete("/webapi/session"));
    } else if (how != "expiry") {
      ASSERT_TRUE(As(session).Post("/webapi/session/end"));
    }
    EXPECT_TRUE(EndsWithin(*stream, 3000)) << c.how;
    EXPECT_TRUE(EndsWithin(*log, 3000)) << c.how;
    EXPECT_FALSE(EndsWithin(*scripts, 200)) << c.how;
    auto res = As(session).Get("/webapi/session");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << c.how;
    ASSERT_EQ(Stop(), 0) << Log();
  }
}

TEST_F(SecurityTest, ThePageServesOnlyRegularFilesInsideItsFolder) {
  const std::string web = dir_ + "/web";
  ASSERT_EQ(testing_support::Shell("cp -R '" QIRO_SOURCE_DIR "/web' '" + web + "'"), 0);
  ASSERT_EQ(mkfifo((web + "/stuck.html").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/etc/hostname", (web + "/outside.txt").c_str()), 0);
  ASSERT_EQ(mkdir((web + "/folder.js").c_str(), 0755), 0);
  ASSERT_TRUE(Start({"--web-dir", web})) << Log();
  httplib::Client client = As("");
  client.set_read_timeout(2, 0);
  for (int round = 0; round < 3; ++round) {  // a worker held by one would not come back
    for (const char* path : {"/stuck.html", "/outside.txt", "/folder.js", "/../etc/hostname"}) {
      auto res = client.Get(path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 404) << path;
    }
  }
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(SecurityTest, TheBearerSchemeIsCaseInsensitive) {
  ASSERT_TRUE(Start()) << Log();
  struct Case {
    std::string header;
    int status;
  };
  const Case kCases[] = {
      {"Bearer " + token_, 200}, {"bearer " + token_, 200}, {"BEARER  " + token_, 200},
      {"Basic " + token_, 401},  {"Bearer" + token_, 401},  {"bearer " + viewer_, 200},
      {"Bearer ", 401},
  };
  httplib::Client client("127.0.0.1", port_);
  for (const Case& c : kCases) {
    auto res = client.Get("/webapi?api=QIRO.Core.Service.Conf&version=1&method=get",
                          {{"Authorization", c.header}});
    ASSERT_TRUE(res) << c.header;
    EXPECT_EQ(res->status, c.status) << c.header;
  }
}

// A TCP connection to the server from the loopback address `from`
// (127.0.0.2 is another client than 127.0.0.1); -1 when it cannot connect.
int ConnectFrom(const char* from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, server{};
  local.sin_family = server.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  server.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds left until `deadline`, at least 0.
int LeftMs(Clock::time_point deadline) {
  return static_cast<int>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// What `fd` receives up to and with `end`, within ten seconds (a loaded
// machine); less when the connection ends or the time is up.
std::string ReadUntil(int fd, const std::string& end) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string text;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (text.find(end) == std::string::npos && poll(&p, 1, LeftMs(deadline)) > 0 &&
         read(fd, &c, 1) == 1) {
    text += c;
  }
  return text;
}

// What `fd` receives up to the end of an answer's head.
std::string ReadHead(int fd) { return ReadUntil(fd, "\r\n\r\n"); }

// Sends `request` on `fd` and returns what comes back of its answer, within
// ten seconds.
std::string Exchange(int fd, const std::string& request) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string answer;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, LeftMs(deadline)) > 0) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.find("\r\n\r\n") != std::string::npos &&
        answer.find("\"success\"") != std::string::npos && answer.back() == '\n') {
      break;
    }
  }
  return answer;
}

TEST_F(SecurityTest, OneClientAddressCannotTakeEveryConnection) {
  ASSERT_TRUE(Start({"--connections-per-client", "8"})) << Log();
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(ConnectFrom("127.0.0.1", port_));
    ASSERT_GE(held.back(), 0);
  }
  const std::string get = "GET /webapi?api=QIRO.Core.Service.Conf&version=1&method=get HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  // The ninth from the same address is refused; another address is served.
  const int ninth = ConnectFrom("127.0.0.1", port_);
  ASSERT_GE(ninth, 0);
  const std::string refused = Exchange(ninth, get);
  EXPECT_EQ(refused.compare(0, 12, "HTTP/1.1 503"), 0) << refused;
  EXPECT_NE(refused.find("too many connections from this address"), std::string::npos);
  close(ninth);
  const int other = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(other, 0);
  const std::string served = Exchange(other, get);
  EXPECT_EQ(served.compare(0, 12, "HTTP/1.1 200"), 0) << served;
  close(other);
  // One let go: the address may connect again, once the server has seen
  // the close.
  close(held.back());
  held.pop_back();
  std::string answer;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10);;) {
    const int again = ConnectFrom("127.0.0.1", port_);
    answer = again >= 0 ? Exchange(again, get) : "no connection";
    if (again >= 0) close(again);
    if (answer.compare(0, 12, "HTTP/1.1 200") == 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer;
  for (const int fd : held) close(fd);
}

TEST_F(SecurityTest, EventStreamsHaveABoundPerClientBelowTheConnectionLimit) {
  ASSERT_TRUE(Start()) << Log();
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(OpenStream(viewer_));
    ASSERT_EQ(ReadHead(streams.back()->fd()).compare(0, 12, "HTTP/1.1 200"), 0) << i;
    // Open once its opening has come.
    ASSERT_NE(ReadUntil(streams.back()->fd(), ": connected\n\n").find(": connected\n\n"),
              std::string::npos)
        << i;
  }
  auto seventeenth = OpenStream(viewer_);
  const std::string refused = seventeenth->ReadAnswers(1, 10.0);
  EXPECT_EQ(refused.compare(0, 12, "HTTP/1.1 503"), 0) << refused;
  EXPECT_NE(refused.find("Retry-After: 5"), std::string::npos) << refused;
  // The same address still gets its other answers, an admin's too; another
  // address its streams.
  auto res = As(token_).Get("/webapi?api=QIRO.Core.Service.Conf&version=1&method=get");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const int other = ConnectFrom("127.0.0.2", port_);
  const std::string open = "GET /webapi/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           viewer_ + "\r\n\r\n";
  ASSERT_EQ(write(other, open.data(), open.size()), static_cast<ssize_t>(open.size()));
  const std::string head = ReadHead(other);
  EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
  close(other);
  // Streams that end make room, once the server has seen the end.
  streams.pop_back();
  std::string again;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10);;) {
    again = ReadHead(OpenStream(viewer_)->fd());
    if (again.compare(0, 12, "HTTP/1.1 200") == 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again.compare(0, 12, "HTTP/1.1 200"), 0) << again;
}

TEST_F(SecurityTest, FollowedLogsAreSharedAmongAddresses) {
  ASSERT_TRUE(Start()) << Log();
  const std::string follow =
      "GET /webapi/service-log?service_id=rsyncd HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " + viewer_ + "\r\n\r\n";
  // What a new follower from `from` is sent first: its tail, or the error.
  std::vector<int> held;
  const auto first_event = [&](const char* from) {
    const int fd = ConnectFrom(from, port_);
    if (fd < 0 || write(fd, follow.data(), follow.size()) != static_cast<ssize_t>(follow.size())) {
      return std::string("no connection");
    }
    held.push_back(fd);
    const std::string text = ReadUntil(fd, "\n\n" "event: ");
    return ReadUntil(fd, "\n\n").insert(0, text);
  };
  // One address asks for all 32: it follows 8, and its refused ones do not
  // hold the other slots either.
  for (int i = 0; i < 32; ++i) {
    const std::string event = first_event("127.0.0.1");
    if (i < 8) {
      EXPECT_NE(event.find("event: tail"), std::string::npos) << i << event;
    } else {
      EXPECT_NE(event.find("event: error"), std::string::npos) << i << event;
      EXPECT_NE(event.find("from this address (at most 8)"), std::string::npos) << event;
    }
  }
  EXPECT_NE(first_event("127.0.0.2").find("event: tail"), std::string::npos);
  for (const int fd : held) close(fd);
}

TEST_F(SecurityTest, TheConnectionBoundIsSharedAmongNetworks) {
  // 320 descriptors make the server's bound 256 connections, a network's
  // share 64 and its newcomers' overshoot 16 more.
  launcher_ = {"/usr/bin/prlimit", "--nofile=320:320", "--"};
  ASSERT_TRUE(Start({"--connections-per-client", "8"})) << Log();
  const std::string get = "GET /webapi?api=QIRO.Core.Service.Conf&version=1&method=get HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  struct Case {
    std::string from;
    int connections;
    const char* answer;  // what each is answered: "200", or a 503's detail
  };
  std::vector<Case> cases;
  for (int i = 1; i <= 8; ++i) cases.push_back({"127.0.0." + std::to_string(i), 8, "200"});
  cases.push_back({"127.0.0.1", 1, "too many connections from this address;"});
  // A newcomer in the full network still gets a few, then no more.
  cases.push_back({"127.0.0.9", 4, "200"});
  cases.push_back({"127.0.0.9", 1, "too many connections from this address's network"});
  // Another network is served as if nothing were held.
  cases.push_back({"127.0.1.1", 8, "200"});
  std::vector<int> held;
  for (const Case& c : cases) {
    for (int i = 0; i < c.connections; ++i) {
      const int fd = ConnectFrom(c.from.c_str(), port_);
      ASSERT_GE(fd, 0) << c.from;
      held.push_back(fd);
      const std::string answer = Exchange(fd, get);
      if (std::string(c.answer) == "200") {
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << c.from << " " << i << answer;
      } else {
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 503"), 0) << c.from << " " << i << answer;
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.from << " " << answer;
      }
    }
  }
  for (const int fd : held) close(fd);
}

TEST_F(SecurityTest, SignInAttemptsHaveACeilingAcrossAddresses) {
  ASSERT_TRUE(Start()) << Log();
  const std::string code = R"({"code":"0"})";
  const std::string guess = "POST /webapi/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(code.size()) + "\r\n\r\n" + code;
  // 64 addresses, each within its own burst of 10.
  int refused = 0, slowed = 0;
  const auto started = Clock::now();
  for (int a = 1; a <= 64; ++a) {
    const int fd = ConnectFrom(("127.0.2." + std::to_string(a)).c_str(), port_);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 10; ++i) {
      const std::string answer = Exchange(fd, guess);
      refused += answer.compare(0, 12, "HTTP/1.1 401") == 0;
      if (answer.compare(0, 12, "HTTP/1.1 429") == 0) {
        ++slowed;
        EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
      }
    }
    close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(refused + slowed, 640);
  // 100 at once and 50 a second in all reach the code's check.
  EXPECT_LE(refused, 100 + 50 * seconds + 1) << seconds << " s";
  EXPECT_GE(refused, 100);
}

TEST_F(SecurityTest, BehindATrustedProxyTheClientIsTheForwardedOne) {
  ASSERT_TRUE(Start({"--trusted-proxy", "127.0.0.1"})) << Log();
  struct Case {
    const char* from;
    std::string forwarded;
    const char* client;
  };
  const Case kCases[] = {
      {"127.0.0.1", "10.9.8.7, 192.0.2.5", "192.0.2.5"},  // the proxy's own entry is the last
      {"127.0.0.1", "not-an-address", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.2", "192.0.2.5", "127.0.0.2"},  // not the proxy: the header is anyone's
  };
  for (const Case& c : kCases) {
    const std::string body = SetInterface("eth0");
    const int fd = ConnectFrom(c.from, port_);
    ASSERT_GE(fd, 0);
    const std::string answer = Exchange(
        fd, "POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                "\r\nContent-Type: application/json\r\n" +
                (c.forwarded.empty() ? "" : "X-Forwarded-For: " + c.forwarded + "\r\n") +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    close(fd);
    EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer;
    auto res = As(token_).Get("/webapi/activity?limit=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(ParseJson(res->body)["data"]["entries"][0]["client"].asString(), c.client)
        << c.forwarded;
  }
}

TEST_F(SecurityTest, PlainHttpOnTheNetworkIsRefusedUnlessAskedFor) {
  const std::string bin = QIRO_BINARY_DIR "/bin/qiro-webapi";
  const std::string err = dir_ + "/refused.log";
  EXPECT_EQ(testing_support::Shell(bin + " serve --root '" + root_ + "' --listen 0.0.0.0:0 2>'" +
                                   err + "'"),
            2);
  EXPECT_NE(testing_support::ReadText(err).find("--insecure-http"), std::string::npos)
      << testing_support::ReadText(err);
  const testing_support::Started started = testing_support::StartProgram(
      {bin, "serve", "--root", root_, "--listen", "0.0.0.0:0", "--insecure-http"}, err);
  ASSERT_GT(started.pid, 0) << testing_support::ReadText(err);
  EXPECT_NE(started.first_line.find("serving"), std::string::npos) << started.first_line;
  EXPECT_EQ(testing_support::StopProgram(started.pid), 0);
}

TEST_F(SecurityTest, HttpsWithTls12And13OnlyAndForwardSecretCiphers) {
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 ";
  ASSERT_EQ(testing_support::Shell(make + "-keyout '" + key + "' -out '" + cert + "' 2>/dev/null"),
            0);
  ASSERT_TRUE(Start({"--tls-cert", cert, "--tls-key", key})) << Log();
  const std::string port = std::to_string(port_);
  // curl trusts the certificate and reaches the API and the page.
  const std::string curl = "curl -sf --max-time 5 --cacert '" + cert + "' ";
  EXPECT_EQ(testing_support::Shell(curl + "-H 'Authorization: Bearer " + token_ +
                                   "' 'https://127.0.0.1:" + port +
                                   "/webapi?api=QIRO.Core.Service.Conf&version=1&method=get'"
                                   " | grep -q '\"success\":true'"),
            0);
  EXPECT_EQ(testing_support::Shell(curl + "https://localhost:" + port + "/ | grep -q '<html'"), 0);
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_NE(testing_support::Shell("curl -s --max-time 3 http://127.0.0.1:" + port + "/ >/dev/null"),
            0);
  struct Case {
    const char* options;
    bool connects;
  };
  const Case kCases[] = {
      {"-tls1", false},
      {"-tls1_1", false},
      {"-tls1_2", true},
      {"-tls1_3", true},
      {"-tls1_2 -cipher AES128-SHA", false},          // no forward secrecy
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},  // no AEAD
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
  };
  for (const Case& c : kCases) {
    const int status = testing_support::Shell(
        "echo | timeout 5 openssl s_client -connect 127.0.0.1:" + port + " " + c.options +
        " 2>/dev/null | grep -q 'Cipher is [A-Z]'");
    EXPECT_EQ(status == 0, c.connects) << c.options;
  }
  ASSERT_EQ(Stop(), 0);
  // A key that is not the certificate's stops the start, naming both.
  const std::string other = dir_ + "/other.pem";
  ASSERT_EQ(testing_support::Shell(make + "-keyout '" + other + "' -out /dev/null 2>/dev/null"), 0);
  EXPECT_FALSE(Start({"--tls-cert", cert, "--tls-key", other}));
  EXPECT_EQ(exit_status_, 1);
  EXPECT_NE(Log().find("is not the key of the certificate"), std::string::npos) << Log();
}

// Commands run as root on a root that the service's user owns act as that
// user: no file is left that it cannot write.
TEST_F(SecurityTest, CommandsRunAsRootLeaveTheRootToItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run commands as root";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(testing_support::Shell("chown -R nobody '" + root_ + "'"), 0);
  const std::string bin = QIRO_BINARY_DIR "/bin/qiro-webapi";
  ASSERT_EQ(testing_support::Shell(bin + " call --root '" + root_ +
                                   "' QIRO.Core.Service 1 control "
                                   "'service=[{\"service_id\":\"ftpd\",\"action\":\"start\"}]' "
                                   ">/dev/null 2>&1"),
            0);
  ASSERT_TRUE(Start()) << Log();
  ASSERT_EQ(Post(SetInterface("eth0")).first, 200);
  ASSERT_FALSE(SignIn(code_).empty());
  ASSERT_EQ(Stop(), 0);
  EXPECT_NE(Log().find("acting as nobody"), std::string::npos) << Log();
  // Everything the call and the server made belongs to the root's owner.
  EXPECT_EQ(testing_support::Shell("test -z \"$(find '" + root_ + "' ! -user nobody)\""), 0)
      << testing_support::Shell("find '" + root_ + "' ! -user nobody -ls >&2");
  // And the owner goes on without root, where it can run this build at all
  // (a tree under a folder closed to it, such as /root, is out of its reach).
  if (testing_support::Shell("runuser -u nobody -- test -x '" + bin + "'") != 0) {
    GTEST_SKIP() << "nobody cannot run " << bin << ", so the owner's own call is not tried";
  }
  EXPECT_EQ(testing_support::Shell("runuser -u nobody -- " + bin + " call --root '" + root_ +
                                   "' QIRO.Core.Service 1 control "
                                   "'service=[{\"service_id\":\"ftpd\",\"action\":\"stop\"}]' "
                                   ">/dev/null 2>&1"),
            0);
}

}  // namespace
