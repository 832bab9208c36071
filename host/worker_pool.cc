/*
 * Runs submitted jobs, oldest first, on a fixed set of threads. Submit feeds a bounded queue, Run
 * drains it, and WaitIdle sleeps until nothing is queued or running. mu_ guards the state they
 * share but is free while a job runs.
 */
#include "worker_pool.h"

#include <chrono>

namespace host {

WorkerPool::WorkerPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
  Stop();
  for (std::thread& t : threads_) t.join();
}

bool WorkerPool::Submit(std::function<void()> job) {
  {
    qiro::MutexLock lock(&mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  work_.Signal();
  return true;
}

void WorkerPool::Stop() {
  {
    qiro::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
}

bool WorkerPool::WaitIdle(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  qiro::MutexLock lock(&mu_);
  while (!queue_.empty() || running_ > 0) {
    if (!WaitOnUntil(&idle_, &mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
      return queue_.empty() && running_ == 0;
    }
  }
  return true;
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      qiro::MutexLock lock(&mu_);
      while (queue_.empty() && !stopping_) WaitOn(&work_, &mu_);
      // Reached with an empty queue only after Stop, so jobs queued before it still run and the
      // destructor's joins wait for them.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the removal; otherwise WaitIdle could find the queue empty
      // and nothing running while this job is in hand.
      ++running_;
    }
    job();
    {
      qiro::MutexLock lock(&mu_);
      --running_;
    }
    idle_.SignalAll();
  }
}

}  // namespace host
