// Password sign-in over HTTP: the built server asks a sign-in helper on a
// Unix socket (here a fake one, answering from a table, in a thread of the
// test) and takes roles from the machine's real groups: the test gives the
// administrators' role to the group "root" and the viewers' to "nogroup",
// so that root is an administrator, nobody a viewer and daemon neither.
// The real helper (qiro-webapi-auth) is checked against the machine's own
// PAM stack for what needs no account: an unknown user and a malformed
// request.
#include <json/json.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "server_fixture.h"

namespace {

using testing_support::ParseJson;

// A sign-in helper that knows a password per user and, per user, whether
// the account is locked.
class FakeHelper {
 public:
  // Creates the listening socket and then starts the serving thread. The thread starts even when
  // bind or listen failed: accept then fails at once, Serve returns, and the destructor can still
  // join. The failure shows only through bound(), so a test must check that before relying on the
  // helper.
  explicit FakeHelper(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             listen(fd_, 16) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHelper() {
    // The order matters. The flag is set first, then shutdown wakes the thread out of a blocking
    // accept, and join waits for it. Only after that is the descriptor closed, since Serve uses
    // fd_ until it returns and a number closed earlier could be given to another file.
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  void Set(const std::string& user, const std::string& password, bool locked = false) {
    // The table is read anew for each request, so a password or lock set while the server runs
    // counts from the next request on. Setting a user again replaces both the password and the
    // lock.
    std::lock_guard<std::mutex> lock(mu_);
    accounts_[user] = {password, locked};
  }
  // Every request as it came, the password's field included.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Runs on thread_ and serves one connection at a time: reads the whole request, splits it, looks
  // up the user, writes one line and closes.
  void Serve() {
    while (!stopping_) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[256];
      ssize_t n;
      while ((n = read(client, buffer, sizeof(buffer))) > 0) request.append(buffer, n);
      std::vector<std::string> fields;
      size_t at = 0, end;
      // Each field ends with a NUL, the last one too: "auth\0root\0pw\0" gives three fields. Bytes
      // after the last NUL are not made a field, but they stay in the recorded request.
      while ((end = request.find('\0', at)) != std::string::npos) {
        fields.push_back(request.substr(at, end - at));
        at = end + 1;
      }
      std::string answer = "error malformed request";
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
        // Fewer than two fields leave the malformed answer in place, so fields[1] is not read when
        // it does not exist.
        if (fields.size() >= 2) {
          const auto it = accounts_.find(fields[1]);
          const bool known = it != accounts_.end();
          // An "account" request names a known user and needs no password; any other verb needs
          // exactly three fields, the third being the password.
          const bool right = known && (fields[0] == "account" ||
                                       (fields.size() == 3 && fields[2] == it->second.password));
          // The lock is looked at only once the request is right: a locked account with a wrong
          // password gets "denied", not the news that it is locked. The text after "account " is
          // the reason that the sign-in test expects in the server's refusal.
          answer = !right ? "denied" : it->second.locked ? "account the account is locked" : "ok";
        }
      }
      answer += "\n";
      if (write(client, answer.data(), answer.size()) < 0) {
      }
      close(client);
    }
  }

  struct Account {
    std::string password;
    bool locked;
  };
  const std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  // Atomic because the test's thread sets it while the serving thread reads it, outside mu_.
  std::atomic<bool> stopping_{false};
  // Guards accounts_ and requests_, which the test's thread and the serving thread share.
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class PasswordSignInTest : public testing_support::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The base class's SetUp has to run first, because the socket path is built from dir_.
    helper_ = std::make_unique<FakeHelper>(dir_ + "/auth.sock");
    ASSERT_TRUE(helper_->bound());
    helper_->Set("root", "right horse");
    helper_->Set("nobody", "battery staple");
    helper_->Set("daemon", "correct");
  }
  void TearDown() override {
    // The base class is torn down while the helper still listens; the helper goes last and removes
    // its socket.
    ServerTest::TearDown();
    helper_.reset();
  }
  bool StartWithHelper() {
    return Start({"--auth-socket", dir_ + "/auth.sock", "--admin-group", "root", "--viewer-group",
                  "nogroup"});
  }
  httplib::Client Anonymous() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }
  // POST /webapi/session with a user and password: the status and the body.
  std::pair<int, Json::Value> SignIn(const std::string& user, const std::string& password) {
    Json::Value body;
    body["user"] = user;
    body["password"] = password;
    auto res = Anonymous().Post("/webapi/session", Json::writeString(Json::StreamWriterBuilder(), body),
                                "application/json");
    // Without any HTTP answer the status is -1, which equals none of the expected codes, so the
    // caller's check fails instead of a null result being dereferenced.
    if (!res) return {-1, Json::Value()};
    return {res->status, ParseJson(res->body)};
  }
  std::unique_ptr<FakeHelper> helper_;
};

TEST_F(PasswordSignInTest, RolesComeFromGroupsAndRefusalsSayWhy) {
  ASSERT_TRUE(StartWithHelper()) << Log();
  helper_->Set("sync", "pw", true);  // sync is in nogroup: a viewer, but locked
  struct Case {
    const char* user;
    const char* password;
    int status;
    const char* role;     // with 200
    const char* detail;   // a part of the refusal's detail
  } const kCases[] = {
      {"root", "right horse", 200, "admin", ""},
      {"nobody", "battery staple", 200, "viewer", ""},
      {"daemon", "correct", 403, "", "daemon may not use this server"},
      {"sync", "pw", 403, "", "the account sync cannot sign in: the account is locked"},
      {"root", "wr0ng-guess", 401, "", "wrong user name or password"},
      {"no-such-user", "x", 401, "", "wrong user name or password"},
      {"-rf", "x", 401, "", "wrong user name or password"},
  };
  for (const Case& c : kCases) {
    // The steady clock does not jump when the system time is set, so the measured delay can be
    // relied on.
    const auto started = std::chrono::steady_clock::now();
    const auto answer = SignIn(c.user, c.password);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(answer.first, c.status) << c.user << ": " << answer.second;
    if (c.status == 200) {
      EXPECT_EQ(answer.second["data"]["role"].asString(), c.role) << c.user;
      EXPECT_EQ(answer.second["data"]["user"].asString(), c.user);
      EXPECT_EQ(answer.second["data"]["token"].asString().size(), 64u);
    } else {
      // An empty detail would be found in any text, so each refusal in the table has to name a
      // part of its own.
      EXPECT_NE(answer.second["error"]["detail"].asString().find(c.detail), std::string::npos)
          << c.user << ": " << answer.second;
    }
    // A wrong password takes the same time whatever failed.
    if (c.status == 401) {
      // This is a lower bound only. It covers a wrong password, an unknown user and "-rf" alike,
      // so a refusal given without asking the helper must be as slow as the others.
      EXPECT_GE(seconds, 1.9) << c.user;
    }
  }
  // A name that cannot be a user's never reaches the helper.
  for (const std::string& request : helper_->Requests()) {
    EXPECT_EQ(request.find("-rf"), std::string::npos);
  }
  // No password and no length of one is in the log.
  const std::string log = Log();
  for (const char* secret : {"right horse", "battery staple", "wr0ng-guess"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("user=daemon refused: in none of the server's groups"), std::string::npos)
      << log;
}

TEST_F(PasswordSignInTest, TheSessionNamesItsPersonInActivityAndMayBeEndedByAnAdmin) {
  ASSERT_TRUE(StartWithHelper()) << Log();
  const auto admin = SignIn("root", "right horse");
  const auto viewer = SignIn("nobody", "battery staple");
  ASSERT_EQ(admin.first, 200);
  ASSERT_EQ(viewer.first, 200);
  const std::string admin_token = admin.second["data"]["token"].asString();
  const std::string viewer_token = viewer.second["data"]["token"].asString();
  httplib::Client as_admin = Anonymous(), as_viewer = Anonymous();
  as_admin.set_bearer_token_auth(admin_token.c_str());
  as_viewer.set_bearer_token_auth(viewer_token.c_str());

  auto res = as_admin.Get("/webapi/session");
  ASSERT_TRUE(res);
  EXPECT_EQ(ParseJson(res->body)["data"]["user"].asString(), "root");
  const std::string stop = R"({"api":"QIRO.Core.Service","version":1,"method":"control",
                               "params":{"service":[{"service_id":"ftpd","action":"stop"}]}})";
  // The viewer may look, not change.
  res = as_viewer.Post("/webapi", stop, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403) << res->body;
  res = as_admin.Post("/webapi", stop, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(ParseJson(res->body)["success"].asBool(), true) << res->body;
  res = as_admin.Get("/webapi/activity?limit=5");
  ASSERT_TRUE(res);
  const Json::Value entries = ParseJson(res->body)["data"]["entries"];
  bool by_root = false, by_nobody = false;
  for (const Json::Value& entry : entries) {
    if (entry["user"].asString() == "root" && entry["outcome"].asString() == "success") by_root = true;
    if (entry["user"].asString() == "nobody" && entry["outcome"].asString() == "refused") by_nobody = true;
  }
  EXPECT_TRUE(by_root) << res->body;
  EXPECT_TRUE(by_nobody) << res->body;
  EXPECT_NE(Log().find("audit control services=[\"ftpd\"] actions=[\"stop\"] failed=null code=ok "
                       "user=\"root\""),
            std::string::npos)
      << Log();

  // Only an administrator lists sessions; each names its person and address.
  res = as_viewer.Get("/webapi/sessions");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = as_admin.Get("/webapi/sessions");
  ASSERT_TRUE(res);
  const Json::Value sessions = ParseJson(res->body)["data"]["sessions"];
  // Exactly the two sign-ins above: the requests made since carry their tokens and open no further
  // sessions.
  ASSERT_EQ(sessions.size(), 2u) << res->body;
  std::string viewer_id;
  for (const Json::Value& session : sessions) {
    EXPECT_EQ(session["client"].asString(), "127.0.0.1");
    if (session["user"].asString() == "nobody") {
      viewer_id = session["id"].asString();
      EXPECT_EQ(session["role"].asString(), "viewer");
      // The list was asked for with the administrator's token, so the viewer's session is not the
      // current one.
      EXPECT_FALSE(session["current"].asBool());
    }
  }
  ASSERT_FALSE(viewer_id.empty());
  res = as_admin.Delete(("/webapi/sessions?id=" + viewer_id).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  res = as_viewer.Get("/webapi/session");
  ASSERT_TRUE(res);
  // 401 and not the 403 seen before: the token itself no longer counts, rather than its role being
  // too low.
  EXPECT_EQ(res->status, 401);
}

TEST_F(PasswordSignInTest, ALockedAccountLosesItsSessionAtTheNextReview) {
  ASSERT_TRUE(StartWithHelper()) << Log();
  const auto admin = SignIn("root", "right horse");
  ASSERT_EQ(admin.first, 200);
  // The password stays the same and only the lock changes, after the session exists, so the loss
  // of the session can come only from the lock.
  helper_->Set("root", "right horse", true);
  httplib::Client as_admin = Anonymous();
  as_admin.set_bearer_token_auth(admin.second["data"]["token"].asString().c_str());
  // The review runs every half minute.
  int status = 200;
  // Asks once a second for up to 40 rounds, which outlasts a half-minute interval, and stops at
  // the first status other than 200.
  for (int i = 0; i < 40 && status == 200; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto res = as_admin.Get("/webapi/session");
    ASSERT_TRUE(res);
    status = res->status;
  }
  EXPECT_EQ(status, 401);
  EXPECT_NE(Log().find("session ended user=root"), std::string::npos) << Log();
}

TEST_F(PasswordSignInTest, WithoutAHelperThePasswordFormSaysWhy) {
  // The fixture's fake helper listens on auth.sock, so nothing answers at this path. The expected
  // 503 keeps an unreachable helper apart from a wrong password, which gives 401.
  ASSERT_TRUE(Start({"--auth-socket", dir_ + "/missing.sock"})) << Log();
  const auto answer = SignIn("root", "x");
  EXPECT_EQ(answer.first, 503);
  EXPECT_NE(answer.second["error"]["detail"].asString().find("cannot reach the sign-in helper"),
            std::string::npos)
      << answer.second;
}

// The real helper, against this machine's PAM: its service "qiro-webapi"
// falls back to PAM's "other" here, which refuses an unknown user.
TEST(AuthHelperTest, AnswersOneLineAndTakesItsTimeToRefuse) {
  struct Case {
    // Built with an explicit length, since a plain literal would end at its first NUL:
    // "auth\0root\0" is 4 + 1 + 4 + 1 = 10 bytes.
    std::string request;
    std::string answer;
    double at_least_seconds;
  } const kCases[] = {
      {std::string("auth\0qiro-no-such-user\0pw\0", 26), "denied\n", 1.9},
      {std::string("auth\0root\0", 10), "error malformed request\n", 0},
      {std::string("account\0", 8), "error malformed request\n", 0},
  };
  for (const Case& c : kCases) {
    // A writable array, because mkstemp puts the chosen name in place of the X's.
    char input[] = "/tmp/qiro-auth-in-XXXXXX";
    const int fd = mkstemp(input);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.request.data(), c.request.size()), static_cast<ssize_t>(c.request.size()));
    close(fd);
    const auto started = std::chrono::steady_clock::now();
    std::string output;
    // The helper reads the request on standard input, where the end of the file ends it, and its
    // answer goes to a second file beside the first. The exit status is only printed when the
    // answer differs.
    const int status = testing_support::Shell(
        std::string(QIRO_BINARY_DIR "/lib/qiro-webapi/qiro-webapi-auth <") + input + " >" + input +
        ".out 2>/dev/null");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    output = testing_support::ReadText(std::string(input) + ".out");
    unlink(input);
    unlink((std::string(input) + ".out").c_str());
    EXPECT_EQ(output, c.answer) << "status " << status;
    // The time includes starting the shell, so it can only be longer than the helper's own; with a
    // bound of 0 the malformed requests pass at any speed.
    EXPECT_GE(seconds, c.at_least_seconds);
  }
}

}  // namespace
