/*
 * Decides whether a client address may make another attempt, and whether a refused request may
 * write a log line. Attempts draw on token buckets refilled from the time passed since their last
 * use, so no timer is needed. Log lines are counted per interval, and the excess is reported once
 * that interval has ended. Each limiter guards its state with its own mutex.
 */
#include "rate_limit.h"

#include <algorithm>
#include <cmath>

namespace host {

namespace {

// Whole seconds until `tokens` has grown to 1 at `per_second`, at least 1.
int SecondsUntilOne(double tokens, double per_second) {
  // Rounded up, so that the wait is long enough: 0.25 tokens at 0.5 a second need 1.5 s, given as
  // 2.
  return std::max(1, static_cast<int>(std::ceil((1.0 - tokens) / per_second)));
}

}  // namespace

AddressRateLimiter::AddressRateLimiter(double per_second, double burst, double total_per_second,
                                       double total_burst)
    : per_second_(per_second),
      burst_(burst),
      total_per_second_(total_per_second),
      total_burst_(total_burst),
      total_tokens_(total_burst) {}

// Both buckets are refilled before either is tested, and tokens are taken only once both tests
// pass, so a refusal costs nothing. At 0.5 a second, an empty bucket holds 1.5 tokens after 3 s:
// one attempt passes and leaves 0.5.
bool AddressRateLimiter::Allow(const std::string& address, int64_t now_ms,
                               int* retry_after_seconds, bool* by_ceiling) {
  if (by_ceiling != nullptr) *by_ceiling = false;
  qiro::MutexLock lock(&mu_);
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxAddresses) {
      // The key is read from the list, so the map entry must go before the list node.
      buckets_.erase(seen_.back());
      seen_.pop_back();
    }
    seen_.push_front(address);
    it = buckets_.emplace(address, Bucket{burst_, now_ms, seen_.begin()}).first;
  } else {
    // splice moves the node without invalidating the iterator kept in the bucket.
    seen_.splice(seen_.begin(), seen_, it->second.age);
    const double elapsed = static_cast<double>(std::max<int64_t>(0, now_ms - it->second.at_ms));
    it->second.tokens = std::min(burst_, it->second.tokens + elapsed * per_second_ / 1000.0);
    it->second.at_ms = now_ms;
  }
  Bucket& bucket = it->second;
  const bool shared = total_per_second_ > 0;
  if (shared) {
    const double elapsed =
        total_at_ms_ == INT64_MIN ? 0.0 : static_cast<double>(std::max<int64_t>(0, now_ms - total_at_ms_));
    total_tokens_ = std::min(total_burst_, total_tokens_ + elapsed * total_per_second_ / 1000.0);
    total_at_ms_ = now_ms;
  }
  if (bucket.tokens < 1.0) {
    *retry_after_seconds = SecondsUntilOne(bucket.tokens, per_second_);
    return false;
  }
  if (shared && total_tokens_ < 1.0) {
    // The address's own token is kept: the ceiling, not the address, said no.
    *retry_after_seconds = SecondsUntilOne(total_tokens_, total_per_second_);
    if (by_ceiling != nullptr) *by_ceiling = true;
    return false;
  }
  bucket.tokens -= 1.0;
  if (shared) total_tokens_ -= 1.0;
  return true;
}

LogLineLimiter::LogLineLimiter(int per_interval, int64_t interval_ms)
    : per_interval_(per_interval), interval_ms_(interval_ms) {}

std::string LogLineLimiter::SummaryIfEnded(int64_t now_ms) {
  // INT64_MIN marks that no interval has begun; testing it first also keeps the subtraction from
  // overflowing. A new interval starts at the call that finds the old one over, not on a fixed
  // grid.
  if (started_ms_ != INT64_MIN && now_ms - started_ms_ < interval_ms_) return "";
  std::string summary;
  if (held_back_ > 0) {
    summary = "refused " + std::to_string(held_back_) +
              " more unauthenticated requests in " + std::to_string(interval_ms_ / 1000) +
              " s without a line each (at most " + std::to_string(per_interval_) +
              " lines an interval)";
  }
  started_ms_ = now_ms;
  taken_ = 0;
  held_back_ = 0;
  return summary;
}

bool LogLineLimiter::Take(int64_t now_ms, std::string* summary) {
  qiro::MutexLock lock(&mu_);
  *summary = SummaryIfEnded(now_ms);
  if (taken_ < per_interval_) {
    ++taken_;
    return true;
  }
  ++held_back_;
  return false;
}

std::string LogLineLimiter::Flush(int64_t now_ms) {
  qiro::MutexLock lock(&mu_);
  // With nothing held back, the interval is left as it is, so a timer's calls do not restart it.
  if (held_back_ == 0) return "";
  return SummaryIfEnded(now_ms);
}

}  // namespace host
