// A fixed set of threads that run jobs from a bounded queue. Submitting to a
// full queue fails at once instead of waiting, so the caller can answer
// "busy" (503) rather than pile up work without bound. Thread-safe.
//
// The queue is a ring of cells that submitters and workers claim with
// atomic steps, without a lock: with every I/O thread submitting and every
// worker taking, one mutex around the queue was contended on most requests,
// and each contended lock or unlock was a system call and often a sleep.
//
// Waking a sleeping thread costs a system call on the submitter's side and
// a context switch on the sleeper's, which for a short job is more than the
// job. So a worker that finishes takes the next job without sleeping, and a
// worker that finds the queue empty watches it for a short while
// (kSpinMicros, yielding its core to anything else runnable) before it
// sleeps; while one watches, a submitter wakes no one. At most one worker
// watches at a time, and only once after each job, so an idle pool sleeps.
// Each sleeping worker waits on a semaphore of its own and is woken by
// name, the one that slept last first (its cache is the warmest); only
// going to sleep and waking take the pool's lock, and briefly.
#pragma once

#include <errno.h>
#include <semaphore.h>

#include <atomic>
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
  ~WorkerPool();  // Stop(), then joins, then frees what no worker took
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
  // Tests only: `hook` runs on the worker right after it claims a job from
  // the queue, so that a test can stop a worker there for as long as the
  // scheduler might. Set before the first submit; null for none.
  using ClaimHook = void (*)();
  void SetClaimHookForTest(ClaimHook hook) { claim_hook_.store(hook); }

 private:
  // A worker's own wake-up: posted once by whoever takes it off asleep_.
  // A semaphore rather than a condition of the pool's mutex: a thread
  // woken from a condition takes the mutex back marked as contended, so
  // that its next unlock is a system call whether anyone waits or not.
  struct Sleeper {
    Sleeper() { sem_init(&wake, 0, 0); }
    ~Sleeper() { sem_destroy(&wake); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    void Post() { sem_post(&wake); }
    void Wait() {
      while (sem_wait(&wake) != 0 && errno == EINTR) {
      }
    }
    sem_t wake;
  };
  // A place in the ring. `sequence` says whose turn it is: its index plus
  // a multiple of the ring's size when a submitter may fill it, one more
  // when a worker may take its job. A worker takes the job and hands the
  // place to the next lap's submitter in one step (a compare-and-swap of
  // `sequence`), which is why the job is held by pointer: it is read
  // before the claim, so that no worker ever holds a place between a claim
  // and a release, and the queue refuses only when it holds its bound.
  struct Cell {
    std::atomic<size_t> sequence{0};
    std::atomic<std::function<void()>*> job{nullptr};
  };

  void Run(Sleeper* self);
  // Watches the queue for up to kSpinMicros; true when a job appeared.
  bool Spin();
  // The ring's two ends; false when it is full or empty.
  bool Push(std::function<void()>* job);
  bool Pop(std::function<void()>* job);
  // Wakes the sleeper that slept last, if there is one and no worker
  // watches the queue.
  void WakeOne();

  const size_t max_queued_;
  const size_t mask_;  // the ring's size, a power of two, minus one
  const std::unique_ptr<Cell[]> cells_;
  // Apart, so that submitters and workers do not share a cache line.
  alignas(64) std::atomic<size_t> push_at_{0};
  alignas(64) std::atomic<size_t> pop_at_{0};
  // Jobs submitted and not yet taken (counted before a job is in the ring,
  // so that it never holds more than max_queued).
  alignas(64) std::atomic<size_t> queued_{0};
  std::atomic<size_t> running_{0};
  // Submits under way: past their check of stopping_, not yet in the ring.
  std::atomic<size_t> submitting_{0};
  // Workers watching the queue (0 or 1).
  std::atomic<int> spinning_{0};
  // Workers asleep or going to sleep (the length of asleep_).
  std::atomic<size_t> sleepers_{0};
  std::atomic<size_t> idle_waiters_{0};  // callers in WaitIdle
  std::atomic<bool> stopping_{false};
  std::atomic<ClaimHook> claim_hook_{nullptr};
  qiro::Mutex mu_;
  qiro::CondVar idle_{&mu_};
  // Workers asleep, the last to sleep at the back.
  std::vector<Sleeper*> asleep_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Sleeper>> all_sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace host
