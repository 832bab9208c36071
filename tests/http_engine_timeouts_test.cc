// The engine's time limits with short settings: a keep-alive connection that
// stays idle is closed, one that keeps asking is not, however long it lasts,
// and a head that does not arrive in time loses only its own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_engine.h"
#include "http_routes.h"

namespace {

class EngineTimeoutsTest : public ::testing::Test {
 protected:
  void StartEngine(const host::EngineLimits& limits) {
    host::RouteTable table;
    table.authenticate = [](const host::HttpRequest&) {
      host::AuthResult ok;
      ok.ok = true;
      ok.principal.role = "admin";
      return ok;
    };
    host::Route ping;
    ping.path = "/ping";
    ping.needs_token = false;
    ping.handler = [](const host::HttpRequest&) {
      host::HttpResponse response;
      response.body = "pong";
      return response;
    };
    table.routes.push_back(std::move(ping));
    engine_.reset(new host::HttpEngine(std::move(table), limits, {"127.0.0.1"}));
    std::string error;
    ASSERT_TRUE(engine_->Listen("127.0.0.1", 0, &port_, &error)) << error;
    runner_ = std::thread([this] { engine_->Run(); });
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
    if (runner_.joinable()) runner_.join();
  }

  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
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

TEST_F(EngineTimeoutsTest, AnIdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
  host::EngineLimits limits;
  limits.idle_seconds = 0.4;
  StartEngine(limits);
  const int fd = Connect();
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  bool closed = false;
  const auto sent = std::chrono::steady_clock::now();
  const std::string answer = ReadUntilClosed(fd, 5, &closed);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  close(fd);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
  EXPECT_TRUE(closed) << "the idle connection was still open after 5 s";
  // Kept open while the limit runs, closed within a few sweeps after it.
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 3.0);
  // The engine forgets the connection just after closing it.
  for (int i = 0; i < 100 && engine_->OpenConnections() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(engine_->OpenConnections(), 0u);
}

// Every request moves the connection's deadlines later than the timer
// waits for: a timer that fires before the deadline as it stands must wait
// again, not close, and the idle limit still counts from the last answer.
TEST_F(EngineTimeoutsTest, AConnectionThatKeepsAskingOutlivesEveryLimitAndThenIdlesOut) {
  host::EngineLimits limits;
  limits.head_seconds = 0.3;
  limits.idle_seconds = 0.6;
  StartEngine(limits);
  const int fd = Connect();
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto started = std::chrono::steady_clock::now();
  int answered = 0;
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500)) {
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()))
        << "closed after " << answered << " answers";
    std::string answer;
    while (answer.find("pong") == std::string::npos) {
      pollfd p = {fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 2000), 0) << "no answer after " << answered << " answers";
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      ASSERT_GT(n, 0) << "closed after " << answered << " answers";
      answer.append(buffer, static_cast<size_t>(n));
    }
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  bool closed = false;
  const auto last = std::chrono::steady_clock::now();
  ReadUntilClosed(fd, 5, &closed);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
  close(fd);
  EXPECT_TRUE(closed) << "the idle connection was still open after 5 s";
  EXPECT_GE(waited, 0.4);
  EXPECT_LT(waited, 3.0);
}

TEST_F(EngineTimeoutsTest, AHeadThatDoesNotArriveInTimeLosesOnlyItsConnection) {
  host::EngineLimits limits;
  limits.head_seconds = 0.4;
  StartEngine(limits);
  const int slow = Connect();
  const std::string part = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(send(slow, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  bool closed = false;
  ReadUntilClosed(slow, 5, &closed);
  close(slow);
  EXPECT_TRUE(closed) << "a head left unfinished kept its connection for 5 s";

  const int other = Connect();
  const std::string request =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(other, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  const std::string answer = ReadUntilClosed(other, 5, &closed);
  close(other);
  EXPECT_NE(answer.find("pong"), std::string::npos) << answer;
}

}  // namespace
