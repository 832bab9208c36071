// A fixed set of threads that run jobs from a bounded queue. Submitting to a
// full queue fails at once instead of waiting, so the caller can answer
// "busy" (503) rather than pile up work without bound. Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "mutex.h"

namespace host {

class WorkerPool {
 public:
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
  void Run();

  const size_t max_queued_;
  qiro::Mutex mu_;
  qiro::CondVar work_{&mu_};
  qiro::CondVar idle_{&mu_};
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t idle_waiters_ GUARDED_BY(mu_) = 0;  // callers in WaitIdle
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace host
