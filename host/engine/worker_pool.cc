#include "worker_pool.h"

#include <stdint.h>

#include <chrono>
#include <memory>
#include <thread>

#include "brief_lock.h"

namespace host {
namespace {

// At least two places, so that a place's "taken" sequence (its index plus
// the ring's size) differs from its "filled" one (its index plus one).
size_t RingSize(size_t max_queued) {
  size_t size = 2;
  while (size < max_queued) size <<= 1;
  return size;
}

}  // namespace

WorkerPool::WorkerPool(size_t threads, size_t max_queued)
    : max_queued_(max_queued),
      mask_(RingSize(max_queued) - 1),
      cells_(new Cell[mask_ + 1]) {
  for (size_t i = 0; i <= mask_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  for (size_t i = 0; i < threads; ++i) all_sleepers_.push_back(std::make_unique<Sleeper>());
  for (size_t i = 0; i < threads; ++i) {
    Sleeper* self = all_sleepers_[i].get();
    threads_.emplace_back([this, self] { Run(self); });
  }
}

WorkerPool::~WorkerPool() {
  Stop();
  for (std::thread& t : threads_) t.join();
  // The workers ran everything queued before they ended; a job left in a
  // place (its sequence one past the place's index) would be freed here.
  for (size_t i = 0; i <= mask_; ++i) {
    if (((cells_[i].sequence.load() - i) & mask_) == 1) delete cells_[i].job.load();
  }
}

bool WorkerPool::Push(std::function<void()>* job) {
  std::unique_ptr<std::function<void()>> owned(new std::function<void()>(std::move(*job)));
  size_t at = push_at_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[at & mask_];
    const size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const intptr_t turn = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(at);
    if (turn == 0) {
      if (push_at_.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
        cell.job.store(owned.release(), std::memory_order_relaxed);
        cell.sequence.store(at + 1, std::memory_order_release);
        return true;
      }
    } else if (turn < 0) {
      // The job of this place a lap ago is not taken yet. Since a worker
      // takes a job and frees its place in one step, and queued_ lets in
      // no more jobs than the ring has places, that job's submitter is
      // the one still between its claim and its fill: it is waited for,
      // never a reason to refuse.
      std::this_thread::yield();
      at = push_at_.load(std::memory_order_relaxed);
    } else {
      at = push_at_.load(std::memory_order_relaxed);
    }
  }
}

bool WorkerPool::Pop(std::function<void()>* job) {
  size_t at = pop_at_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[at & mask_];
    const size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const intptr_t turn = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(at + 1);
    if (turn == 0) {
      // The job is read before it is claimed and the claim frees the
      // place for the next lap in the same step, so that a worker stopped
      // anywhere holds no place of the ring: a place is only ever waited
      // for by its next submitter while a job is in it. The pointer read
      // is the job of this lap whenever the claim succeeds, since the
      // sequence only grows.
      std::function<void()>* const taken = cell.job.load(std::memory_order_relaxed);
      size_t expected = at + 1;
      if (cell.sequence.compare_exchange_strong(expected, at + mask_ + 1,
                                                std::memory_order_acq_rel)) {
        std::unique_ptr<std::function<void()>> owned(taken);
        // Running before it stops counting as queued, so that WaitIdle
        // never finds the job in neither.
        running_.fetch_add(1);
        queued_.fetch_sub(1);
        if (ClaimHook hook = claim_hook_.load(std::memory_order_relaxed)) hook();
        // pop_at_ follows the claims; whoever finds it behind a taken
        // place moves it on, so this worker may stop here too.
        pop_at_.compare_exchange_strong(at, at + 1, std::memory_order_relaxed);
        *job = std::move(*owned);
        return true;
      }
      at = pop_at_.load(std::memory_order_relaxed);
    } else if (turn < 0) {
      return false;  // empty, or a submitter is still filling the cell
    } else {
      // This place was taken already: pop_at_ is moved past it, by this
      // worker if its taker has not done so yet.
      pop_at_.compare_exchange_strong(at, at + 1, std::memory_order_relaxed);
      at = pop_at_.load(std::memory_order_relaxed);
    }
  }
}

void WorkerPool::WakeOne() {
  // Ordered after the caller's change of queued_: either this sees a
  // worker that is going to sleep, or that worker sees the job.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (spinning_.load() != 0 || sleepers_.load() == 0) return;
  Sleeper* wake = nullptr;
  {
    BriefLock lock(&mu_);
    if (!asleep_.empty()) {
      wake = asleep_.back();
      asleep_.pop_back();
      sleepers_.store(asleep_.size());
    }
  }
  if (wake != nullptr) wake->Post();
}

bool WorkerPool::Submit(std::function<void()> job) {
  // Counted before stopping_ is read: a worker that saw the stop ends only
  // once no submit is under way, so that no job taken is left unrun.
  submitting_.fetch_add(1);
  bool taken = !stopping_.load();
  if (taken && queued_.fetch_add(1) >= max_queued_) {
    queued_.fetch_sub(1);
    taken = false;
  }
  if (taken && !Push(&job)) {
    queued_.fetch_sub(1);
    taken = false;
  }
  submitting_.fetch_sub(1);
  if (!taken) return false;
  // A watching worker takes the job itself: it reads the queue again after
  // it stops watching, so a job pushed while it watched is never left.
  WakeOne();
  return true;
}

void WorkerPool::Stop() {
  std::vector<Sleeper*> wake;
  {
    qiro::MutexLock lock(&mu_);
    stopping_.store(true);
    wake.swap(asleep_);
    sleepers_.store(0);
  }
  for (Sleeper* s : wake) s->Post();
}

bool WorkerPool::WaitIdle(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  qiro::MutexLock lock(&mu_);
  idle_waiters_.fetch_add(1);
  bool idle = true;
  while (queued_.load() > 0 || running_.load() > 0) {
    if (!idle_.WaitUntil(&mu_, deadline) && std::chrono::steady_clock::now() >= deadline) {
      idle = queued_.load() == 0 && running_.load() == 0;
      break;
    }
  }
  idle_waiters_.fetch_sub(1);
  return idle;
}

bool WorkerPool::Spin() {
  int expected = 0;
  if (!spinning_.compare_exchange_strong(expected, 1)) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  bool found = false;
  while (!(found = queued_.load() > 0) && std::chrono::steady_clock::now() < until) {
    // Another thread of this core (an I/O thread with work) goes first.
    std::this_thread::yield();
  }
  spinning_.store(0);
  return found;
}

void WorkerPool::Run(Sleeper* self) {
  std::function<void()> job;
  bool may_spin = false;  // once after each job
  for (;;) {
    if (Pop(&job)) {
      // More waiting and no one watching: a sleeper takes the next one
      // rather than have it wait for this job to end.
      if (queued_.load() > 0) WakeOne();
      job();
      job = nullptr;  // what the job holds goes before the pool is told it is done
      running_.fetch_sub(1);
      if (idle_waiters_.load() > 0) {
        qiro::MutexLock lock(&mu_);
        idle_.SignalAll();
      }
      may_spin = true;
      continue;
    }
    if (stopping_.load()) {
      // What was queued before the stop is run first; a submit under way
      // counts as queued once it ends.
      if (submitting_.load() > 0 || queued_.load() > 0) {
        std::this_thread::yield();
        continue;
      }
      return;
    }
    if (may_spin) {
      may_spin = false;
      Spin();
      continue;  // the queue is read again, job or not
    }
    {
      BriefLock lock(&mu_);
      asleep_.push_back(self);
      sleepers_.store(asleep_.size());
      // Ordered after the count of sleepers: either this sees a job being
      // submitted, or its submitter sees this worker asleep and wakes one.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (queued_.load() > 0 || stopping_.load()) {
        asleep_.pop_back();  // still the last: the lock was held since
        sleepers_.store(asleep_.size());
        continue;
      }
    }
    // Whoever took this worker off asleep_ posts it once, before or after
    // this wait begins.
    self->Wait();
  }
}

}  // namespace host
