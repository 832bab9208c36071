#include "log_writer.h"

#include <chrono>

#include "brief_lock.h"
#include "worker_pool.h"

namespace host {

LogWriter::LogWriter(FILE* stream) : stream_(stream), thread_([this] { Run(); }) {}

LogWriter::~LogWriter() {
  {
    qiro::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.Signal();
  thread_.join();
}

void LogWriter::Write(const std::string& line) {
  bool wake = false;
  {
    BriefLock lock(&mu_);
    if (pending_.size() + line.size() >= kMaxPending) {
      ++dropped_;
      return;
    }
    // Only a writer waiting for lines needs waking; one that is writing or
    // gathering takes these in its next round.
    wake = waiting_;
    waiting_ = false;
    pending_.append(line);
    pending_.push_back('\n');
    ++queued_;
  }
  if (wake) wake_.Signal();
}

void LogWriter::Flush() {
  qiro::MutexLock lock(&mu_);
  const uint64_t target = queued_;
  while (written_ < target) done_.Wait(&mu_);
}

void LogWriter::Run() {
  std::string batch;
  for (;;) {
    uint64_t lines = 0;
    size_t dropped = 0;
    {
      qiro::MutexLock lock(&mu_);
      while (pending_.empty() && dropped_ == 0 && !stopping_) {
        waiting_ = true;
        wake_.Wait(&mu_);
      }
      waiting_ = false;
      if (pending_.empty() && dropped_ == 0) return;  // stopping, all written
      batch.swap(pending_);
      lines = queued_;
      dropped = dropped_;
      dropped_ = 0;
    }
    if (dropped > 0) {
      batch += "log: " + std::to_string(dropped) + " lines dropped, the log stream was too slow\n";
    }
    fwrite(batch.data(), 1, batch.size(), stream_);
    fflush(stream_);
    batch.clear();
    bool stopping = false;
    {
      qiro::MutexLock lock(&mu_);
      written_ = lines;
      stopping = stopping_;
    }
    done_.SignalAll();
    // Lines that come meanwhile wait for the next round: the threads that
    // log wake this one at most once a pause, and a burst costs one write.
    if (!stopping) std::this_thread::sleep_for(std::chrono::microseconds(kGatherMicros));
  }
}

}  // namespace host
