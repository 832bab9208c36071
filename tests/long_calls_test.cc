// Answers given later: a completion hands its answer to its sink whichever
// comes first and never after it is cancelled; the long-call threads refuse
// work past their bound; and an engine whose only worker took a request
// that answers later goes on answering other requests meanwhile, then sends
// the late answer on its connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "call_pipeline.h"
#include "completion.h"
#include "engine_test_support.h"
#include "http_engine.h"
#include "http_routes.h"

namespace {

using std::chrono::milliseconds;

TEST(CompletionTest, TheAnswerReachesItsSinkWhicheverComesFirstAndNeverAfterCancel) {
  struct Case {
    const char* name;
    bool give_first;
    bool cancel_before_give;
    int expected;  // what the sink got; 0: not called
  };
  const Case kCases[] = {
      {"given, then a sink", true, false, 7},
      {"a sink, then given", false, false, 7},
      {"a sink, cancelled, then given", false, true, 0},
  };
  for (const Case& c : kCases) {
    host::Completion<int> done;
    int got = 0;
    if (c.give_first) done.Give(7);
    done.Then([&got](int v) { got = v; });
    if (c.cancel_before_give) done.Cancel();
    if (!c.give_first) done.Give(7);
    done.Give(8);  // a second answer is dropped
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(LongCallsTest, PastItsBoundSubmitFailsAndQueuedWorkStillRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  {
    host::LongCalls calls(/*max_threads=*/2, /*max_queued=*/3);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(calls.Submit([&ran, released] {
        released.wait();
        ++ran;
      })) << i;
    }
    // Two run and wait, one is queued; two more fit the queue of three, a
    // sixth does not (once the two running have left the queue).
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(calls.Submit([&ran] { ++ran; }));
    EXPECT_TRUE(calls.Submit([&ran] { ++ran; }));
    EXPECT_FALSE(calls.Submit([&ran] { ++ran; })) << "a fourth waiting job was taken";
    release.set_value();
  }  // the destructor runs what is queued
  EXPECT_EQ(ran, 5);
}

class LaterAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::RouteTable table;
    table.authenticate = testing_support::AnyoneIsAdmin;
    host::Route slow;
    slow.path = "/slow";
    slow.needs_token = false;
    slow.handler = [this](const host::HttpRequest&) {
      host::HttpResponse response;
      std::shared_future<void> gate = gate_;
      response.later = calls_.Later<host::HttpResponse>([gate] {
        gate.wait();
        host::HttpResponse late;
        late.body = "late";
        return late;
      });
      return response;
    };
    host::Route fast = testing_support::FixedRoute("/fast", "fast");
    table.routes.push_back(std::move(slow));
    table.routes.push_back(std::move(fast));
    host::EngineLimits limits;
    limits.workers = 1;
    limits.io_threads = 1;
    limits.stop_seconds = 1;
    engine_.reset(new host::HttpEngine(std::move(table), limits, {"127.0.0.1"}));
    std::string error;
    ASSERT_TRUE(engine_->Listen("127.0.0.1", 0, &port_, &error)) << error;
    runner_ = std::thread([this] { all_finished_ = engine_->Run(); });
  }
  void TearDown() override {
    open_gate();
    if (engine_) engine_->Stop();
    if (runner_.joinable()) runner_.join();
    engine_.reset();
  }

  void open_gate() {
    if (!gate_opened_.exchange(true)) release_.set_value();
  }

  int Ask(const char* path) {
    const int fd = testing_support::ConnectToLoopback(port_);
    const std::string request =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    return fd;
  }

  // What the peer sends until it closes, or "" after `ms`.
  static std::string Answer(int fd, int ms) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
    }
    return "";
  }

  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  std::atomic<bool> gate_opened_{false};
  std::unique_ptr<host::HttpEngine> engine_;
  std::thread runner_;
  std::atomic<bool> all_finished_{false};
  int port_ = 0;
  // Last, so destroyed first: its jobs end before what they use goes (the
  // engine is gone by then, TearDown has reset it).
  host::LongCalls calls_;
};

TEST_F(LaterAnswerTest, AnAnswerGivenLaterHoldsNoWorkerAndArrivesOnItsConnection) {
  // More slow requests than the pool has workers; none is answered yet.
  int slow[3];
  for (int& fd : slow) fd = Ask("/slow");
  std::this_thread::sleep_for(milliseconds(100));
  const int fast = Ask("/fast");
  const std::string quick = Answer(fast, 2000);
  close(fast);
  EXPECT_NE(quick.find("200 OK"), std::string::npos) << quick;
  EXPECT_NE(quick.find("fast"), std::string::npos) << "the only worker was held: " << quick;
  open_gate();
  for (int fd : slow) {
    const std::string late = Answer(fd, 3000);
    close(fd);
    EXPECT_NE(late.find("200 OK"), std::string::npos) << late;
    EXPECT_NE(late.find("late"), std::string::npos) << late;
  }
}

TEST_F(LaterAnswerTest, AStopDropsAnAnswerStillToComeWithoutSendingItThroughTheGoneEngine) {
  const int fd = Ask("/slow");
  std::this_thread::sleep_for(milliseconds(100));
  engine_->Stop();
  runner_.join();  // waits stop_seconds for the answer, then cancels it
  EXPECT_FALSE(all_finished_) << "a request still in flight was counted as finished";
  engine_.reset();
  open_gate();  // the answer is given now, with no engine to take it
  const std::string text = Answer(fd, 500);
  close(fd);
  EXPECT_EQ(text.find("late"), std::string::npos) << text;
}

}  // namespace
