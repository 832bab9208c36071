// A fixture that runs the built qiro-webapi serve on a temporary copy of the
// sample appliance, with a real HTTP client and raw sockets to drive it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace testing_support {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qiro-http-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    root_ = dir_ + "/root";
    ASSERT_EQ(testing_support::Shell("cp -R '" QIRO_SOURCE_DIR "/examples/appliance' '" + root_ +
                                     "'"),
              0);
    // The sample has the machine's interfaces; the tests want known ones.
    testing_support::WriteText(root_ + "/etc/interfaces.json",
                               R"([{"id":"eth0"},{"id":"eth1"}])");
  }
  // Whatever happened, nothing the test started outlives it: the server
  // (and its process group), then the daemons it started.
  void TearDown() override {
    Stop();
    testing_support::StopRecordedServices(root_);
    testing_support::Shell("rm -rf '" + dir_ + "'");
  }

  // Starts the server; false when it exits instead (its stderr is in Log()).
  bool Start(const std::vector<std::string>& extra = {}) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // ExecOrExit makes it lead a process group of its own.
      dup2(out[1], 1);
      const int err = open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      close(out[0]);
      std::vector<std::string> args = launcher_;
      for (const char* arg : {QIRO_BINARY_DIR "/bin/qiro-webapi", "serve", "--root"}) {
        args.push_back(arg);
      }
      args.insert(args.end(), {root_, "--listen", "127.0.0.1:0"});
      args.insert(args.end(), extra.begin(), extra.end());
      testing_support::ExecOrExit(args);
    }
    close(out[1]);
    std::string first;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
    close(out[0]);
    static const std::regex kStarted(R"(qiro-webapi: serving .* on https?://127\.0\.0\.1:([0-9]+)/#code=([0-9a-f]+))");
    std::smatch m;
    if (!std::regex_match(first, m, kStarted)) {
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = 0;
      return false;
    }
    port_ = std::stoi(m[1]);
    code_ = m[2];
    // The address carries a sign-in code; scripts take the token file's token.
    token_ = testing_support::ReadToken(root_ + "/etc/webapi.token");
    return true;
  }

  // Sends SIGTERM and returns the exit status; a server that has not ended
  // within a few seconds is killed and fails the test.
  int Stop() {
    if (pid_ <= 0) return exit_status_;
    exit_status_ = testing_support::StopProgram(pid_, SIGTERM, 5);
    pid_ = 0;
    return exit_status_;
  }

  std::string Log() { return testing_support::ReadText(dir_ + "/server.log"); }

  // A command the server is started through (e.g. prlimit with its
  // options and "--"); empty: none.
  std::vector<std::string> launcher_;

  // A TCP port that was free a moment ago.
  static int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(fd);
      return 0;
    }
    close(fd);
    return ntohs(address.sin_port);
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    client.set_bearer_token_auth(token_.c_str());
    return client;
  }

  // The answer's HTTP status and its JSON body.
  std::pair<int, Json::Value> Post(const std::string& body, const httplib::Headers& headers = {}) {
    auto res = Client().Post("/webapi", headers, body, "application/json");
    if (!res) return {-1, Json::Value()};
    return {res->status, ParseJson(res->body)};
  }

  // Exchanges the printed sign-in code for a session, as the page does: the
  // HTTP status, and the session's token ("" when refused).
  std::pair<int, std::string> SignIn() {
    httplib::Client anonymous("127.0.0.1", port_);
    auto res = anonymous.Post("/webapi/session", "{\"code\":\"" + code_ + "\"}", "application/json");
    if (!res) return {-1, ""};
    if (res->status != 200) return {res->status, ""};
    return {res->status, ParseJson(res->body)["data"]["token"].asString()};
  }

  std::string dir_, root_, token_, code_;
  pid_t pid_ = 0;
  int port_ = 0;
  int exit_status_ = -1;
};

// A TCP connection to the server, closed with the object.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection broke.
  bool Send(const std::string& bytes);
  // Reads `count` whole answers (by Content-Length) or until the server
  // closes or `seconds` pass; returns what arrived.
  std::string ReadAnswers(int count, double seconds);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The status codes of the answers in `text`, in order.
std::vector<int> StatusCodes(const std::string& text);

// A process's resident memory in KiB (VmRSS), -1 when unknown.
long ResidentKiB(pid_t pid);

}  // namespace testing_support
