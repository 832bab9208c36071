// qiro-webapi serve, for the pushed state, the activity record, roles and
// verbs: driven over HTTP by real clients and by a second process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using testing_support::ParseJson;
using Clock = std::chrono::steady_clock;

struct SseEvent {
  std::string id, type, data;
};

// A client of the event stream over a plain socket, which parses the
// stream itself (as the page does) and can choose not to read at all.
class SseClient {
 public:
  // Connects and sends the request; `rcvbuf` > 0 shrinks the receive buffer.
  SseClient(int port, const std::string& token, const std::string& last_id = "", int rcvbuf = 0,
            const std::string& path = "/webapi/events") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          token + "\r\nAccept: text/event-stream\r\n";
    if (!last_id.empty()) request += "Last-Event-ID: " + last_id + "\r\n";
    request += "\r\n";
    connected_ = connected_ && write(fd_, request.data(), request.size()) ==
                                   static_cast<ssize_t>(request.size());
  }
  ~SseClient() { close(fd_); }

  // Reads until an event of `type` arrives (any type for ""), the stream
  // ends, or `ms` pass. The events read so far stay in events().
  bool WaitFor(const std::string& type, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (; seen_ < events_.size(); ++seen_) {
        if (type.empty() || events_[seen_].type == type) {
          ++seen_;
          return true;
        }
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || !ReadSome(left)) return false;
    }
  }

  // Reads until the stream's opening has arrived, which the server sends
  // once the stream takes every event published from then on; false when it
  // has not within `ms`.
  bool WaitForOpening(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!opened_) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || !ReadSome(left)) return opened_;
    }
    return true;
  }

  // The first event of `type` that has arrived, or null.
  const SseEvent* First(const std::string& type) const {
    for (const SseEvent& event : events_) {
      if (event.type == type) return &event;
    }
    return nullptr;
  }
  bool Has(const std::string& type) const { return First(type) != nullptr; }

  // Reads and discards until the server closes the stream; false when it
  // has not within `ms`.
  bool WaitForEnd(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if (!ReadSome(100) && ended_) return true;
    }
    return false;
  }

  int status() const { return status_; }
  bool connected() const { return connected_; }
  const std::vector<SseEvent>& events() const { return events_; }

 private:
  bool ReadSome(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (ended_ || poll(&p, 1, ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buffer, static_cast<size_t>(n));
    Parse();
    return true;
  }

  void Parse() {
    if (status_ == 0) {
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string head = raw_.substr(0, end);
      status_ = std::stoi(head.substr(9, 3));
      chunked_ = std::regex_search(head, std::regex("transfer-encoding: *chunked",
                                                    std::regex::icase));
      raw_.erase(0, end + 4);
    }
    if (chunked_) {
      for (;;) {
        const size_t line = raw_.find("\r\n");
        if (line == std::string::npos) break;
        const size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
        if (raw_.size() < line + 2 + size + 2) break;
        body_ += raw_.substr(line + 2, size);
        raw_.erase(0, line + 2 + size + 2);
      }
    } else {
      body_ += raw_;
      raw_.clear();
    }
    for (size_t end; (end = body_.find("\n\n")) != std::string::npos;) {
      const std::string block = body_.substr(0, end);
      body_.erase(0, end + 2);
      opened_ = true;
      SseEvent event;
      std::stringstream lines(block);
      for (std::string l; std::getline(lines, l);) {
        if (l.rfind("id: ", 0) == 0) event.id = l.substr(4);
        if (l.rfind("event: ", 0) == 0) event.type = l.substr(7);
        if (l.rfind("data: ", 0) == 0) event.data = l.substr(6);
      }
      if (!event.type.empty()) events_.push_back(event);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool opened_ = false;
  bool ended_ = false;
  bool chunked_ = false;
  int status_ = 0;
  std::string raw_, body_;
  std::vector<SseEvent> events_;
  size_t seen_ = 0;
};

// The shared server fixture, with the viewer's token beside the admin's.
class EventsHttpTest : public testing_support::ServerTest {
 protected:
  bool Start() {
    if (!ServerTest::Start()) return false;
    admin_ = token_;
    viewer_ = testing_support::ReadText(root_ + "/etc/webapi-viewer.token");
    viewer_.erase(viewer_.find_last_not_of("\n") + 1);
    return true;
  }

  httplib::Client Client(const std::string& token) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    client.set_bearer_token_auth(token.c_str());
    return client;
  }
  std::pair<int, Json::Value> Post(const std::string& token, const std::string& body) {
    auto res = Client(token).Post("/webapi", body, "application/json");
    if (!res) return {-1, Json::Value()};
    return {res->status, ParseJson(res->body)};
  }
  static std::string SetInterface(const std::string& name, size_t padding = 0) {
    return R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"set","params":{"service_fw_target_interface":")" +
           name + R"(","note":")" + std::string(padding, 'x') + "\"}}";
  }

  std::string admin_, viewer_;
};

TEST_F(EventsHttpTest, AChangeByAnotherProcessReachesTheStreamWithinTwoSeconds) {
  ASSERT_TRUE(Start()) << Log();
  SseClient stream(port_, viewer_);
  ASSERT_TRUE(stream.connected());
  // The stream is open once its opening arrives (no event yet).
  ASSERT_TRUE(stream.WaitForOpening(10000)) << Log();
  ASSERT_EQ(stream.status(), 200) << Log();
  const auto changed = Clock::now();
  ASSERT_EQ(testing_support::Shell("'" QIRO_BINARY_DIR "/bin/qiro-webapi' call --root '" + root_ +
                                   "' QIRO.Core.Service 1 control "
                                   "'service=[{\"service_id\":\"ftpd\",\"action\":\"stop\"}]' >/dev/null"),
            0);
  ASSERT_TRUE(stream.WaitFor("service", 2000)) << "no service event within 2 s";
  EXPECT_LT(Clock::now() - changed, std::chrono::seconds(2));
  const Json::Value data = ParseJson(stream.events().back().data);
  EXPECT_EQ(data["service_id"].asString(), "ftpd");
  EXPECT_FALSE(data["record"]["enable"].asBool());
  EXPECT_EQ(data["record"]["additional"]["status"].asString(), "disable");
  EXPECT_FALSE(stream.events().back().id.empty());
}

TEST_F(EventsHttpTest, AFollowedLogPushesItsNewLines) {
  ASSERT_TRUE(Start()) << Log();
  const std::string log = root_ + "/var/log/services/rsyncd.log";
  testing_support::Shell("mkdir -p '" + root_ + "/var/log/services' && printf 'old\\n' > '" + log + "'");
  SseClient stream(port_, viewer_, "", 0, "/webapi/service-log?service_id=rsyncd");
  ASSERT_TRUE(stream.WaitFor("tail", 10000)) << Log();
  EXPECT_EQ(ParseJson(stream.events().back().data)["lines"], ParseJson(R"(["old"])"));
  testing_support::Shell("printf 'one\\ntwo\\n' >> '" + log + "'");
  // Read once a second; a loaded machine may take longer.
  ASSERT_TRUE(stream.WaitFor("lines", 10000)) << "no new lines within 10 s";
  EXPECT_EQ(ParseJson(stream.events().back().data)["lines"], ParseJson(R"(["one","two"])"));
  // Nothing new, nothing sent; then only what came after.
  EXPECT_FALSE(stream.WaitFor("lines", 1500));
  testing_support::Shell("printf 'three\\n' >> '" + log + "'");
  ASSERT_TRUE(stream.WaitFor("lines", 10000));
  EXPECT_EQ(ParseJson(stream.events().back().data)["lines"], ParseJson(R"(["three"])"));

  // A service the module does not know: the module's error, and the end.
  SseClient unknown(port_, viewer_, "", 0, "/webapi/service-log?service_id=nosuch");
  ASSERT_TRUE(unknown.WaitFor("error", 10000));
  EXPECT_EQ(ParseJson(unknown.events().back().data)["error"]["code"].asInt(), 2503);
  EXPECT_TRUE(unknown.WaitForEnd(10000));
}

// With the machine's own interfaces, a link that comes up, loses its carrier
// or goes away is pushed as a resync at once: the kernel's notice wakes the
// watcher through the change feed. In a network namespace of the test's own,
// with the server in it.
TEST_F(EventsHttpTest, TheKernelsInterfaceChangesReachTheStream) {
  testing_support::Shell("rm -f '" + root_ + "/etc/interfaces.json'");
  std::string refused;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      refused = std::string("cannot make a network namespace: ") + strerror(errno);
      return;
    }
    if (testing_support::Shell("ip link set lo up && "
                               "ip link add qa0 type veth peer name qb0 2>/dev/null") != 0) {
      refused = "cannot make a veth pair in the namespace (ip link add)";
      return;
    }
    ASSERT_TRUE(Start()) << Log();
    SseClient stream(port_, viewer_);
    ASSERT_TRUE(stream.connected());
    ASSERT_TRUE(stream.WaitForOpening(10000)) << Log();
    ASSERT_EQ(stream.status(), 200) << Log();
    for (const char* change : {"ip link set qa0 up && ip link set qb0 up", "ip link set qb0 down",
                               "ip link del qa0"}) {
      SCOPED_TRACE(change);
      // Past any check the stream's opening caused.
      while (stream.WaitFor("resync", 100)) {
      }
      ASSERT_EQ(testing_support::Shell(change), 0);
      // Timed from the change made, not from the start of the shell that
      // makes it (which a loaded machine delays).
      const auto changed = Clock::now();
      ASSERT_TRUE(stream.WaitFor("resync", 2000)) << "no resync within 2 s";
      // This server checks only when told of a change: the notice comes at once.
      EXPECT_LT(Clock::now() - changed, std::chrono::milliseconds(400));
    }
  });
  worker.join();
  if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST_F(EventsHttpTest, ReconnectingWithLastEventIdGetsWhatWasMissed) {
  ASSERT_TRUE(Start()) << Log();
  std::string last_id;
  {
    SseClient stream(port_, admin_);
    ASSERT_TRUE(stream.WaitForOpening(10000)) << Log();
    ASSERT_EQ(Post(admin_, SetInterface("eth1")).first, 200);
    // Both of the change's events, its entry and the watcher's later notice
    // of the new interface: the stream is left with nothing of it to come.
    ASSERT_TRUE(stream.WaitFor("activity", 10000));
    ASSERT_TRUE(stream.Has("interface") || stream.WaitFor("interface", 10000));
    last_id = stream.events().back().id;
  }
  // While away: an activity entry and an interface change.
  ASSERT_EQ(Post(admin_, SetInterface("eth0")).first, 200);
  SseClient resumed(port_, admin_, last_id);
  // The entry and the watcher's notice come in either order.
  ASSERT_TRUE(resumed.WaitFor("activity", 10000));
  ASSERT_TRUE(resumed.Has("interface") || resumed.WaitFor("interface", 10000));
  EXPECT_EQ(ParseJson(resumed.First("interface")->data)["interface"].asString(), "eth0");
  EXPECT_EQ(ParseJson(resumed.First("activity")->data)["request"]["service_fw_target_interface"]
                .asString(),
            "eth0");
  for (const SseEvent& event : resumed.events()) EXPECT_GT(std::stoull(event.id), std::stoull(last_id));

  // An id the server cannot resume from: reload everything.
  SseClient stale(port_, admin_, "12");
  ASSERT_TRUE(stale.WaitFor("", 10000));
  EXPECT_EQ(stale.events().front().type, "resync");
}

TEST_F(EventsHttpTest, AReaderThatDoesNotReadIsDroppedWhileOthersKeepReceiving) {
  ASSERT_TRUE(Start()) << Log();
  SseClient slow(port_, admin_, "", /*rcvbuf=*/4096);
  SseClient fast(port_, admin_);
  ASSERT_TRUE(slow.WaitForOpening(10000));
  ASSERT_TRUE(fast.WaitForOpening(10000));
  // Entries of 15 KiB each (just under an entry's cap): together more than
  // the socket buffers and a stream's bound hold.
  constexpr int kChanges = 400;
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_EQ(Post(admin_, SetInterface(i % 2 ? "eth0" : "eth1", 15 * 1024)).first, 200);
    ASSERT_TRUE(fast.WaitFor("activity", 5000)) << i;
  }
  // The slow one is closed by the server once it reads what was in flight.
  EXPECT_TRUE(slow.WaitForEnd(20000));
  size_t slow_activity = 0;
  for (const SseEvent& event : slow.events()) slow_activity += event.type == "activity";
  EXPECT_LT(slow_activity, static_cast<size_t>(kChanges));
  // And counted.
  auto scrape = Client(admin_).Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_NE(scrape->body.find("\nqiro_http_event_streams_dropped_total 1\n"), std::string::npos)
      << scrape->body;
  // The server goes on serving streams.
  ASSERT_EQ(Post(admin_, SetInterface("eth1")).first, 200);
  EXPECT_TRUE(fast.WaitFor("activity", 2000));
}

// The scrape counts the streams open at the time of asking.
TEST_F(EventsHttpTest, MetricsCountOpenEventStreams) {
  ASSERT_TRUE(Start()) << Log();
  auto streams = [this] {
    auto res = Client(viewer_).Get("/metrics");
    if (!res || res->status != 200) return std::string("no answer");
    const size_t at = res->body.find("\nqiro_http_event_streams ");
    if (at == std::string::npos) return std::string("no gauge");
    return res->body.substr(at + 25, res->body.find('\n', at + 1) - at - 25);
  };
  EXPECT_EQ(streams(), "0");
  SseClient first(port_, viewer_);
  SseClient second(port_, admin_);
  ASSERT_TRUE(first.WaitForOpening(10000));
  ASSERT_TRUE(second.WaitForOpening(10000));
  ASSERT_EQ(first.status(), 200);
  ASSERT_EQ(second.status(), 200);
  EXPECT_EQ(streams(), "2");
}

TEST_F(EventsHttpTest, RoleMethodAndVerbOverHttp) {
  ASSERT_TRUE(Start()) << Log();
  struct stat st;
  ASSERT_EQ(stat((root_ + "/etc/webapi-viewer.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(admin_, viewer_);
  const std::string get = "/webapi?api=QIRO.Core.Service&version=1&method=get";
  const std::string set =
      "/webapi?api=QIRO.Core.Service.Conf&version=1&method=set&service_fw_target_interface=eth1";
  const std::string log = "/webapi?api=QIRO.Core.Service.Log&version=1&method=get&service_id=rsyncd";
  struct Case {
    bool viewer;
    const char* verb;
    std::string path;
    int status;
    const char* allow;
  };
  const Case kCases[] = {
      {true, "GET", get, 200, ""},
      {true, "GET", log, 200, ""},
      {false, "POST", log, 200, ""},
      {false, "HEAD", get, 405, "GET, POST"},
      {false, "GET", set, 405, "POST"},
      {false, "HEAD", set, 405, "POST"},
      {true, "POST", set, 403, ""},
      {true, "POST", "/webapi/interface-change", 403, ""},
      {false, "POST", set, 200, ""},
      {true, "GET", "/webapi/activity?limit=5", 200, ""},
      {true, "GET", "/webapi/activity?limit=0", 400, ""},
      {false, "GET", "/webapi/activity?limit=x", 400, ""},
  };
  for (const Case& c : kCases) {
    httplib::Client client = Client(c.viewer ? viewer_ : admin_);
    httplib::Result res = std::string(c.verb) == "GET"    ? client.Get(c.path)
                          : std::string(c.verb) == "HEAD" ? client.Head(c.path)
                                                          : client.Post(c.path);
    ASSERT_TRUE(res) << c.verb << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.verb << " " << c.path;
    EXPECT_EQ(res->get_header_value("Allow"), c.allow) << c.verb << " " << c.path;
  }
  // What the viewer tried and what the administrator did are on record,
  // newest first; the 405s ran nothing and left nothing, and reads are not
  // activity.
  auto res = Client(viewer_).Get("/webapi/activity");
  ASSERT_TRUE(res);
  const Json::Value entries = ParseJson(res->body)["data"]["entries"];
  ASSERT_EQ(entries.size(), 3u) << res->body;
  EXPECT_EQ(entries[0]["outcome"].asString(), "success");
  EXPECT_EQ(entries[0]["role"].asString(), "admin");
  EXPECT_EQ(entries[1]["method"].asString(), "interface-change");
  for (const Json::Value& refused : {entries[1], entries[2]}) {
    EXPECT_EQ(refused["outcome"].asString(), "refused");
    EXPECT_EQ(refused["role"].asString(), "viewer");
    EXPECT_EQ(refused["code"].asInt(), 403);
  }
  // The guarded interface change is on record as the guard did it.
  res = Client(admin_).Post("/webapi/interface-change", R"({"interface":"eth0","keep_seconds":300})",
                            "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  res = Client(admin_).Get("/webapi/activity?limit=1");
  ASSERT_TRUE(res);
  const Json::Value change = ParseJson(res->body)["data"]["entries"][0];
  EXPECT_EQ(change["api"].asString(), "webapi") << res->body;
  EXPECT_EQ(change["method"].asString(), "interface-change");
  EXPECT_EQ(change["request"]["interface"].asString(), "eth0");
  EXPECT_EQ(change["request"]["previous"].asString(), "eth1");
  EXPECT_EQ(change["outcome"].asString(), "success");

  // Any page, of either role, finds the waiting change, also after a restart.
  std::string change_id;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      ASSERT_EQ(Stop(), 0);
      ASSERT_TRUE(Start());
    }
    res = Client(viewer_).Get("/webapi/interface-change");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json::Value pending = ParseJson(res->body)["data"]["pending"];
    EXPECT_EQ(pending["interface"].asString(), "eth0") << res->body;
    EXPECT_EQ(pending["previous"].asString(), "eth1");
    EXPECT_GT(pending["remaining_ms"].asInt64(), 250000);
    EXPECT_LE(pending["remaining_ms"].asInt64(), 300000);
    change_id = pending["change_id"].asString();
  }
  res = Client(admin_).Post("/webapi/interface-change/keep",
                            R"({"change_id":")" + change_id + R"("})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  res = Client(admin_).Get("/webapi/interface-change");
  ASSERT_TRUE(res);
  EXPECT_TRUE(ParseJson(res->body)["data"]["pending"].isNull()) << res->body;
  EXPECT_EQ(Stop(), 0);

  // The viewer's token may be read by its group (a metrics scraper's), not by
  // others; the administrator's stays the owner's alone.
  struct ModeCase {
    const char* file;
    mode_t mode;
    bool starts;
    const char* refusal;
  } const kModes[] = {
      {"/etc/webapi-viewer.token", 0640, true, ""},
      {"/etc/webapi-viewer.token", 0644, false,
       "webapi-viewer.token is readable or writable by users outside its group; run: chmod 640"},
      {"/etc/webapi-viewer.token", 0660, false, "users outside its group"},
      {"/etc/webapi.token", 0640, false,
       "webapi.token is readable or writable by other users; run: chmod 600"},
  };
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
    chmod((root_ + "/etc/webapi-viewer.token").c_str(), 0600);
    chmod((root_ + "/etc/webapi.token").c_str(), 0600);
    chmod((root_ + c.file).c_str(), c.mode);
    EXPECT_EQ(Start(), c.starts) << Log();
    if (c.starts) {
      EXPECT_EQ(Stop(), 0);
    } else {
      EXPECT_NE(Log().find(c.refusal), std::string::npos) << Log();
    }
  }
}

}  // namespace
