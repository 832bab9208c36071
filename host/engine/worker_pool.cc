#include "worker_pool.h"

#include <chrono>

namespace host {

WorkerPool::WorkerPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  for (size_t i = 0; i < threads; ++i) sleepers_.push_back(std::make_unique<Sleeper>(&mu_));
  for (size_t i = 0; i < threads; ++i) {
    Sleeper* self = sleepers_[i].get();
    threads_.emplace_back([this, self] { Run(self); });
  }
}

WorkerPool::~WorkerPool() {
  Stop();
  for (std::thread& t : threads_) t.join();
}

bool WorkerPool::Submit(std::function<void()> job) {
  Sleeper* wake = nullptr;
  {
    qiro::MutexLock lock(&mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
    queued_.store(queue_.size());
    // A watching worker takes the job itself: it reads the queue after it
    // stops watching, under the lock, so a job pushed while it watched is
    // never left behind.
    if (spinning_.load() == 0 && !asleep_.empty()) {
      wake = asleep_.back();
      asleep_.pop_back();
      wake->woken = true;
    }
  }
  if (wake != nullptr) wake->wake.Signal();
  return true;
}

void WorkerPool::Stop() {
  std::vector<Sleeper*> wake;
  {
    qiro::MutexLock lock(&mu_);
    stopping_ = true;
    wake.swap(asleep_);
    for (Sleeper* s : wake) s->woken = true;
  }
  for (Sleeper* s : wake) s->wake.Signal();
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

bool WorkerPool::Spin() {
  int expected = 0;
  if (!spinning_.compare_exchange_strong(expected, 1)) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  bool found = false;
  while (!(found = queued_.load(std::memory_order_acquire) > 0) &&
         std::chrono::steady_clock::now() < until) {
    // Another thread of this core (an I/O thread with work) goes first.
    std::this_thread::yield();
  }
  spinning_.store(0);
  return found;
}

void WorkerPool::Run(Sleeper* self) {
  std::function<void()> job;
  bool may_spin = false;  // once after each job
  qiro::MutexLock lock(&mu_);
  for (;;) {
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size());
      ++running_;
      // More waiting and no one watching: a sleeper takes the next one
      // rather than have it wait for this job to end.
      Sleeper* wake = nullptr;
      if (!queue_.empty() && spinning_.load() == 0 && !asleep_.empty()) {
        wake = asleep_.back();
        asleep_.pop_back();
        wake->woken = true;
      }
      mu_.Unlock();
      if (wake != nullptr) wake->wake.Signal();
      job();
      job = nullptr;  // what the job holds goes before the pool is told it is done
      mu_.Lock();
      --running_;
      if (idle_waiters_ > 0 && running_ == 0 && queue_.empty()) idle_.SignalAll();
      may_spin = true;
      continue;
    }
    if (stopping_) return;
    if (may_spin) {
      may_spin = false;
      mu_.Unlock();
      Spin();
      mu_.Lock();
      continue;  // the queue is read again under the lock, job or not
    }
    asleep_.push_back(self);
    self->woken = false;
    while (!self->woken) self->wake.Wait(&mu_);
  }
}

}  // namespace host
