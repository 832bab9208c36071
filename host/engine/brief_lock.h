// A scoped lock for sections of a few dozen instructions that many threads
// enter at once (a queue's sleepers, a log buffer). A plain mutex that
// finds its lock held puts the thread to sleep at once, and its holder
// wakes it on unlock: two system calls and a context switch for a wait of
// a fraction of a microsecond. This one tries the lock a bounded number of
// times, pausing the core between tries, before it waits as the mutex
// does. Thread-safe; not copyable.
#pragma once

#include "mutex.h"

namespace host {

class SCOPED_CAPABILITY BriefLock {
 public:
  // Tries before waiting: about a microsecond or two of pauses.
  static constexpr int kTries = 100;

  explicit BriefLock(qiro::Mutex* mu) ACQUIRE(mu) : mu_(mu) {
    for (int i = 0; i < kTries; ++i) {
      if (mu_->TryLock()) return;
      Pause();
    }
    mu_->Lock();
  }
  ~BriefLock() RELEASE() { mu_->Unlock(); }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  qiro::Mutex* const mu_;
};

}  // namespace host
