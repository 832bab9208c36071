// Calls run off the I/O threads: while one call waits on a lock another
// thread holds, the other connections of the same (and only) I/O thread
// are read, answered and written as usual, and the waiting call is
// answered once the lock is let go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "engine_test_support.h"
#include "http_engine.h"
#include "http_routes.h"

namespace {

class EngineDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::RouteTable table;
    table.authenticate = testing_support::AnyoneIsAdmin;
    host::Route held;
    held.path = "/held";
    held.needs_token = false;
    held.handler = [this](const host::HttpRequest&) {
      entered_ = true;
      std::lock_guard<std::mutex> wait(lock_);  // what a call waiting on a file lock does
      host::HttpResponse response;
      response.body = "held";
      return response;
    };
    // A call tried on the I/O thread first: it answers there when the lock
    // is free and hands the request to a worker when it would wait on it.
    host::Route tried;
    tried.path = "/tried";
    tried.needs_token = false;
    tried.try_inline = [this](const host::HttpRequest&, host::HttpResponse* out) {
      ++inline_tries_;
      std::unique_lock<std::mutex> attempt(lock_, std::try_to_lock);
      if (!attempt.owns_lock()) return false;
      out->body = "inline";
      return true;
    };
    tried.handler = [this](const host::HttpRequest&) {
      ++worker_calls_;
      std::lock_guard<std::mutex> wait(lock_);
      host::HttpResponse response;
      response.body = "worker";
      return response;
    };
    host::Route ping = testing_support::FixedRoute("/ping", "pong");
    // Answered on the I/O thread every time.
    ping.try_inline = [](const host::HttpRequest&, host::HttpResponse* out) {
      out->body = "pong";
      return true;
    };
    table.routes.push_back(std::move(tried));
    table.routes.push_back(std::move(held));
    table.routes.push_back(std::move(ping));
    host::EngineLimits limits;
    limits.io_threads = 1;
    limits.workers = 2;
    engine_.reset(new host::HttpEngine(std::move(table), limits, {"127.0.0.1"}));
    std::string error;
    ASSERT_TRUE(engine_->Listen("127.0.0.1", 0, &port_, &error)) << error;
    runner_ = std::thread([this] { engine_->Run(); });
  }
  void TearDown() override {
    engine_->Stop();
    runner_.join();
  }

  // A connection whose reads give up after 5 s.
  int Connect() {
    const int fd = testing_support::ConnectToLoopback(port_);
    timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
  }
  static void Ask(int fd, const std::string& path) {
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  }
  // What arrives until `body` ends it, or the read gives up.
  static std::string AnswerEndingIn(int fd, const std::string& body) {
    std::string text;
    char buffer[4096];
    while (text.size() < body.size() || text.compare(text.size() - body.size(), body.size(), body)) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  std::mutex lock_;
  std::atomic<bool> entered_{false};
  std::atomic<int> inline_tries_{0};
  std::atomic<int> worker_calls_{0};
  std::unique_ptr<host::HttpEngine> engine_;
  std::thread runner_;
  int port_ = 0;
};

TEST_F(EngineDispatchTest, ConnectionsOfTheIoThreadAreServedWhileACallWaitsOnALock) {
  std::unique_lock<std::mutex> holding(lock_);
  const int waiting = Connect();
  Ask(waiting, "/held");
  for (int i = 0; i < 500 && !entered_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entered_.load());
  // New connections and a keep-alive one asking again and again.
  const int kept = Connect();
  for (int i = 0; i < 20; ++i) {
    Ask(kept, "/ping");
    EXPECT_NE(AnswerEndingIn(kept, "pong").find("200 OK"), std::string::npos) << i;
    const int fresh = Connect();
    Ask(fresh, "/ping");
    EXPECT_NE(AnswerEndingIn(fresh, "pong").find("200 OK"), std::string::npos) << i;
    close(fresh);
  }
  holding.unlock();
  EXPECT_NE(AnswerEndingIn(waiting, "held").find("200 OK"), std::string::npos);
  close(kept);
  close(waiting);
}

TEST_F(EngineDispatchTest, ACallTriedInlineThatWouldWaitGoesToAWorkerAndOthersAreServed) {
  // The lock free: answered on the I/O thread, no worker involved.
  const int first = Connect();
  Ask(first, "/tried");
  EXPECT_NE(AnswerEndingIn(first, "inline").find("200 OK"), std::string::npos);
  EXPECT_EQ(worker_calls_.load(), 0);
  close(first);

  std::unique_lock<std::mutex> holding(lock_);
  const int waiting = Connect();
  Ask(waiting, "/tried");
  for (int i = 0; i < 500 && worker_calls_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(worker_calls_.load(), 1);
  EXPECT_EQ(inline_tries_.load(), 2);
  // The one I/O thread goes on serving, inline and otherwise.
  const int kept = Connect();
  for (int i = 0; i < 20; ++i) {
    Ask(kept, "/ping");
    EXPECT_NE(AnswerEndingIn(kept, "pong").find("200 OK"), std::string::npos) << i;
    const int fresh = Connect();
    Ask(fresh, "/ping");
    EXPECT_NE(AnswerEndingIn(fresh, "pong").find("200 OK"), std::string::npos) << i;
    close(fresh);
  }
  holding.unlock();
  // The worker's answer, once the lock is let go, and only it.
  const std::string answer = AnswerEndingIn(waiting, "worker");
  EXPECT_NE(answer.find("200 OK"), std::string::npos);
  EXPECT_EQ(answer.find("inline"), std::string::npos);
  EXPECT_EQ(worker_calls_.load(), 1);
  close(kept);
  close(waiting);
}

}  // namespace
