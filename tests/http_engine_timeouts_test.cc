// The engine's time limits with short settings, one table: a keep-alive
// connection that stays idle is closed, one that keeps asking is not,
// however long it lasts, and a head that does not arrive in time loses only
// its own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine_test_support.h"
#include "http_engine.h"
#include "http_routes.h"

namespace {

class EngineTimeoutsTest : public ::testing::Test {
 protected:
  void StartEngine(const host::EngineLimits& limits) {
    host::RouteTable table;
    table.authenticate = testing_support::AnyoneIsAdmin;
    host::Route ping = testing_support::FixedRoute("/ping", "pong");
    table.routes.push_back(std::move(ping));
    engine_.reset(new host::HttpEngine(std::move(table), limits, {"127.0.0.1"}));
    std::string error;
    ASSERT_TRUE(engine_->Listen("127.0.0.1", 0, &port_, &error)) << error;
    runner_ = std::thread([this] { engine_->Run(); });
  }
  void StopEngine() {
    if (engine_) engine_->Stop();
    if (runner_.joinable()) runner_.join();
    engine_.reset();
  }
  void TearDown() override { StopEngine(); }

  int Connect() {
    const int fd = testing_support::ConnectToLoopback(port_);
    return fd;
  }

  // What the peer sends until it closes or `seconds` pass; `closed` tells
  // which of the two happened.
  static std::string ReadUntilClosed(int fd, double seconds, bool* closed) {
    std::string text;
    *closed = false;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  std::unique_ptr<host::HttpEngine> engine_;
  std::thread runner_;
  int port_ = 0;
};

// What a client does on its connection before it only listens.
enum class Client {
  kOneRequest,       // one request, then idle
  kAsksFor1500Ms,    // a request every 150 ms for 1.5 s, each answered, then idle
  kHalfAHead,        // the start of a head that never ends
};

const char kRequest[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

bool Send(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Runs `client` on `fd`; what was answered meanwhile goes to `*answers`.
// False when the engine failed it on the way (the failure is reported).
bool RunClient(Client client, int fd, std::string* answers) {
  switch (client) {
    case Client::kOneRequest:
      return Send(fd, kRequest);
    case Client::kHalfAHead:
      return Send(fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    case Client::kAsksFor1500Ms: {
      const auto started = std::chrono::steady_clock::now();
      int answered = 0;
      while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500)) {
        if (!Send(fd, kRequest)) {
          ADD_FAILURE() << "closed after " << answered << " answers";
          return false;
        }
        std::string answer;
        while (answer.find("pong") == std::string::npos) {
          pollfd p = {fd, POLLIN, 0};
          char buffer[4096];
          const ssize_t n = poll(&p, 1, 2000) > 0 ? recv(fd, buffer, sizeof(buffer), 0) : -1;
          if (n <= 0) {
            ADD_FAILURE() << "no answer or closed after " << answered << " answers";
            return false;
          }
          answer.append(buffer, static_cast<size_t>(n));
        }
        *answers += answer;
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
      return true;
    }
  }
  return false;
}

// A connection that stops asking is closed once its limit has run (head or
// idle), not before; one that keeps asking outlives every limit, since each
// request moves its deadlines later than the armed timer waits for (a
// timer that fires before the deadline as it stands waits again). Either
// way only that connection is lost, and the engine forgets it.
TEST_F(EngineTimeoutsTest, AConnectionIsClosedOnlyOnceItsLimitHasRunAndAloneLosesIt) {
  struct Case {
    const char* name;
    double head_seconds;  // 0: the default
    double idle_seconds;  // 0: the default
    Client client;
    bool answered;  // the client's requests were answered before the close
    // The close, counted from the client's last step.
    double close_after_at_least;
    double close_after_at_most;
  };
  const Case kCases[] = {
      {"an idle keep-alive connection", 0, 0.4, Client::kOneRequest, true, 0.3, 3.0},
      {"a connection that keeps asking, then idles", 0.3, 0.6, Client::kAsksFor1500Ms, true, 0.4,
       3.0},
      {"a head that does not arrive in time", 0.4, 0, Client::kHalfAHead, false, 0.3, 3.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host::EngineLimits limits;
    if (c.head_seconds > 0) limits.head_seconds = c.head_seconds;
    if (c.idle_seconds > 0) limits.idle_seconds = c.idle_seconds;
    StartEngine(limits);
    const int fd = Connect();
    std::string answers;
    if (RunClient(c.client, fd, &answers)) {
      bool closed = false;
      const auto last = std::chrono::steady_clock::now();
      answers += ReadUntilClosed(fd, 5, &closed);
      const double waited =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
      EXPECT_TRUE(closed) << "still open after 5 s";
      EXPECT_GE(waited, c.close_after_at_least);
      EXPECT_LT(waited, c.close_after_at_most);
      EXPECT_EQ(answers.find("pong") != std::string::npos, c.answered) << answers;
      if (c.answered) {
        EXPECT_NE(answers.find("200 OK"), std::string::npos) << answers;
      }
    }
    close(fd);
    // The engine forgets the connection just after closing it, and answers
    // the next one.
    for (int i = 0; i < 100 && engine_->OpenConnections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(engine_->OpenConnections(), 0u);
    const int other = Connect();
    bool closed = false;
    ASSERT_TRUE(Send(other, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string answer = ReadUntilClosed(other, 5, &closed);
    close(other);
    EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
    StopEngine();
  }
}

}  // namespace
