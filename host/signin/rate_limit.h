// Limits on what one client address may make the server do in a short
// time, and on how many log lines refused requests may write.
//
// AddressRateLimiter is a token bucket per client address: `per_second`
// tokens a second, up to `burst` saved; and, when given, one more bucket
// that all addresses share (`total_per_second`, `total_burst`), so that
// many addresses together get no further than that ceiling. An attempt
// needs a token from both. The addresses it remembers are bounded; past
// kMaxAddresses the one seen longest ago is forgotten (a forgotten address
// starts again with a full bucket, which the shared one still bounds).
//
// LogLineLimiter lets `per_interval` lines through in each interval and
// counts the rest; the count comes back once, as the text of one summary
// line, from the first Take or Flush after the interval has ended.
//
// Both are safe from several threads; times are milliseconds on any clock
// that does not go back, given by the caller so that tests can move it.
#pragma once

#include <stdint.h>

#include <list>
#include <string>
#include <unordered_map>

#include "mutex.h"
#include "thread_annotations.h"

namespace host {

class AddressRateLimiter {
 public:
  static constexpr size_t kMaxAddresses = 4096;

  // `total_per_second` 0: no shared ceiling.
  AddressRateLimiter(double per_second, double burst, double total_per_second = 0,
                     double total_burst = 0);

  // Whether `address` may go on now (a token is taken from its bucket and
  // the shared one); when not, `*retry_after_seconds` is the whole seconds
  // until it may (at least 1) and `*by_ceiling` (when given) whether the
  // shared ceiling, not the address's own rate, said no.
  bool Allow(const std::string& address, int64_t now_ms, int* retry_after_seconds,
             bool* by_ceiling = nullptr);

 private:
  struct Bucket {
    double tokens;
    int64_t at_ms;
    std::list<std::string>::iterator age;  // its place in seen_
  };

  const double per_second_;
  const double burst_;
  const double total_per_second_;
  const double total_burst_;
  qiro::Mutex mu_;
  double total_tokens_ GUARDED_BY(mu_);
  int64_t total_at_ms_ GUARDED_BY(mu_) = INT64_MIN;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
  // Addresses, the one seen last at the front.
  std::list<std::string> seen_ GUARDED_BY(mu_);
};

class LogLineLimiter {
 public:
  LogLineLimiter(int per_interval, int64_t interval_ms);

  // Whether a line may be written now; `*summary` is set (else emptied) to
  // the line that reports what an ended interval held back, to be written
  // first.
  bool Take(int64_t now_ms, std::string* summary);
  // The summary of an ended interval, or "" when there is none; for a
  // timer, so that the count does not wait for the next refused request.
  std::string Flush(int64_t now_ms);

 private:
  std::string SummaryIfEnded(int64_t now_ms) REQUIRES(mu_);

  const int per_interval_;
  const int64_t interval_ms_;
  qiro::Mutex mu_;
  int64_t started_ms_ GUARDED_BY(mu_) = INT64_MIN;
  int taken_ GUARDED_BY(mu_) = 0;
  uint64_t held_back_ GUARDED_BY(mu_) = 0;
};

}  // namespace host
