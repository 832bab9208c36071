// Writes log lines to a stdio stream from a thread of its own, so that the
// threads that log (I/O threads and workers) only append to a buffer under
// a short lock and never wait on the stream. Lines queued while a write is
// under way, or in the short pause after it, go out together in the next
// one. Every line is written, in order, by Flush() and by the destructor;
// only past kMaxPending bytes waiting (a stream that does not drain) are
// lines dropped, and then counted in a line of their own. Thread-safe.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <thread>

#include "mutex.h"

namespace host {

class LogWriter {
 public:
  static constexpr size_t kMaxPending = 8 << 20;
  // After each write the writer lets lines gather this long before it
  // looks again, so that a busy server's threads find it gathering and
  // wake it never, rather than once for every line or two; a line of a
  // quiet server is written as it comes.
  static constexpr int kGatherMicros = 1000;

  explicit LogWriter(FILE* stream);
  ~LogWriter();  // writes what is queued, then ends the thread
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line` and a newline.
  void Write(const std::string& line);
  // Returns once every line queued before the call is written.
  void Flush();

 private:
  void Run();

  FILE* const stream_;
  qiro::Mutex mu_;
  qiro::CondVar wake_{&mu_};  // lines queued, or stopping
  qiro::CondVar done_{&mu_};  // a write finished
  std::string pending_ GUARDED_BY(mu_);
  size_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // lines queued so far
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, lines written
  bool stopping_ GUARDED_BY(mu_) = false;
  bool waiting_ GUARDED_BY(mu_) = false;  // the writer waits on wake_
  std::thread thread_;
};

}  // namespace host
