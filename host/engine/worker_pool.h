// A fixed set of threads that run jobs from a bounded queue. Submitting to a
// full queue fails at once instead of waiting, so the caller can answer
// "busy" (503) rather than pile up work without bound. Thread-safe.
//
// Waking a sleeping thread costs a system call on the submitter's side and
// a context switch on the sleeper's, which for a short job is more than the
// job. So a worker that finishes takes the next job without sleeping, and a
// worker that finds the queue empty watches it for a short while
// (kSpinMicros, yielding its core to anything else runnable) before it
// sleeps; while one watches, a submitter wakes no one. At most one worker
// watches at a time, and only once after each job, so an idle pool sleeps.
// Each sleeping worker waits on a condition of its own and is woken by
// name, the one that slept last first (its cache is the warmest).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "mutex.h"

namespace host {

class WorkerPool {
 public:
  static constexpr int kSpinMicros = 50;

  WorkerPool(size_t threads, size_t max_queued);
  ~WorkerPool();  // Stop(), then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue holds max_queued jobs already, or after Stop().
  bool Submit(std::function<void()> job);
  // Takes no more jobs; the threads finish what is queued and end.
  void Stop();
  // Waits until every queued and running job is done, or `seconds` passed;
  // true when all are done.
  bool WaitIdle(double seconds);
  size_t Threads() const { return threads_.size(); }

 private:
  struct Sleeper {
    explicit Sleeper(qiro::Mutex* mu) : wake(mu) {}
    qiro::CondVar wake;
    bool woken = false;  // guarded by the pool's mu_
  };

  void Run(Sleeper* self);
  // Watches the queue for up to kSpinMicros; true when a job appeared.
  bool Spin();

  const size_t max_queued_;
  qiro::Mutex mu_;
  qiro::CondVar idle_{&mu_};
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  // The queue's length as the watching worker reads it without the lock.
  std::atomic<size_t> queued_{0};
  // Workers watching the queue (0 or 1).
  std::atomic<int> spinning_{0};
  // Workers asleep, the last to sleep at the back.
  std::vector<Sleeper*> asleep_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t idle_waiters_ GUARDED_BY(mu_) = 0;  // callers in WaitIdle
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace host
