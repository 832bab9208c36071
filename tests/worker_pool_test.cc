// The worker pool runs every job it takes, refuses past its bound, puts a
// sleeping worker to a job that would otherwise wait, and sleeps when idle.
#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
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

// Every 500th job its worker stops for 20 ms right after taking it, as a
// worker the scheduler puts aside there would. On one core, with more
// workers and submitters than cores and never more than a quarter of the
// bound waiting, no submit may be refused: the ring laps the stopped
// worker's place many times meanwhile.
std::atomic<int> g_claims{0};
void PauseSometimes() {
  if (g_claims.fetch_add(1) % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(WorkerPool, RefusesOnlyAtItsBoundThoughAWorkerStopsAfterItsClaim) {
  cpu_set_t one, saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);  // the pool's threads inherit it
  constexpr size_t kBound = 64;
  constexpr int kJobs = 20000;
  std::atomic<int> refused{0}, done{0};
  {
    host::WorkerPool pool(6, kBound);
    pool.SetClaimHookForTest(&PauseSometimes);
    std::atomic<int> submitted{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 2; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kJobs / 2; ++i) {
          while (submitted.load() - done.load() >= static_cast<int>(kBound / 4)) {
            std::this_thread::yield();
          }
          ++submitted;
          if (!pool.Submit([&] { ++done; })) {
            ++refused;
            --submitted;
          }
        }
      });
    }
    for (std::thread& t : submitters) t.join();
    EXPECT_TRUE(pool.WaitIdle(30));
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(done.load(), kJobs - refused.load());
}

}  // namespace
