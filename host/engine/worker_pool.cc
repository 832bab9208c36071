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
  ++idle_waiters_;
  bool idle = true;
  while (!queue_.empty() || running_ > 0) {
    if (!idle_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
      idle = queue_.empty() && running_ == 0;
      break;
    }
  }
  --idle_waiters_;
  return idle;
}

void WorkerPool::Run() {
  std::function<void()> job;
  qiro::MutexLock lock(&mu_);
  for (;;) {
    // One take of the lock per job: the end of one and the start of the next.
    while (queue_.empty() && !stopping_) work_.Wait(&mu_);
    if (queue_.empty()) return;
    job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    mu_.Unlock();
    job();
    job = nullptr;  // what the job holds goes before the pool is told it is done
    mu_.Lock();
    --running_;
    if (idle_waiters_ > 0 && running_ == 0 && queue_.empty()) idle_.SignalAll();
  }
}

}  // namespace host
