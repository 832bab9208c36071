// The worker pool runs every job it takes, refuses past its bound, puts a
// sleeping worker to a job that would otherwise wait, and sleeps when idle.
#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

double ProcessCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(WorkerPool, RunsEveryJobSubmittedFromManyThreads) {
  host::WorkerPool pool(4, 100000);
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        // Bursts and pauses, so that workers both spin and sleep between jobs.
        while (!pool.Submit([&] { ++done; })) std::this_thread::yield();
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  EXPECT_TRUE(pool.WaitIdle(30));
  EXPECT_EQ(done.load(), 20000);
}

// Jobs that can finish only together: a job left in the queue while a
// worker sleeps would hold the others until their deadline.
TEST(WorkerPool, AJobWaitsForNoRunningJobWhileAWorkerSleeps) {
  constexpr int kThreads = 4;
  host::WorkerPool pool(kThreads, 64);
  for (int round = 0; round < 50; ++round) {
    std::mutex mu;
    std::condition_variable all_in;
    int arrived = 0;
    std::atomic<int> together{0};
    // A job just done leaves its worker watching the queue, so that the
    // submits below wake no one themselves.
    std::atomic<bool> warmed{false};
    ASSERT_TRUE(pool.Submit([&] { warmed = true; }));
    while (!warmed) std::this_thread::yield();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        std::unique_lock<std::mutex> lock(mu);
        if (++arrived == kThreads) all_in.notify_all();
        if (all_in.wait_for(lock, std::chrono::seconds(5), [&] { return arrived == kThreads; })) {
          ++together;
        }
      }));
    }
    ASSERT_TRUE(pool.WaitIdle(30));
    ASSERT_EQ(together.load(), kThreads) << "round " << round;
    // Let every worker go back to sleep before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(WorkerPool, RefusesPastItsQueueAndAfterStop) {
  host::WorkerPool pool(1, 2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  ASSERT_TRUE(pool.Submit([&] {
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.WaitIdle(0.05));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(pool.WaitIdle(30));
  EXPECT_EQ(ran.load(), 2);
  pool.Stop();
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
}

// Submits race the stop: every job the pool took runs, none twice.
TEST(WorkerPool, EveryJobTakenRunsThoughTheStopComesMeanwhile) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> taken{0}, ran{0};
    {
      host::WorkerPool pool(4, 1 << 12);
      std::atomic<bool> go{true};
      std::vector<std::thread> submitters;
      for (int t = 0; t < 4; ++t) {
        submitters.emplace_back([&] {
          while (go.load()) {
            if (pool.Submit([&] { ++ran; })) ++taken;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pool.Stop();
      go = false;
      for (std::thread& t : submitters) t.join();
      EXPECT_TRUE(pool.WaitIdle(30));
      EXPECT_FALSE(pool.Submit([&] { ++ran; }));
    }
    ASSERT_EQ(ran.load(), taken.load()) << "round " << round;
  }
}

// Workers watch the queue only briefly after a job: an idle pool costs no
// CPU, whatever ran before.
TEST(WorkerPool, AnIdlePoolSleeps) {
  host::WorkerPool pool(8, 1024);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.Submit([] {}));
  ASSERT_TRUE(pool.WaitIdle(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One worker that kept watching would use the whole half second.
  EXPECT_LT(ProcessCpuSeconds() - before, 0.05);
}

}  // namespace
