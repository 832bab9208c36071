// The hand-back of an answer that is made later, on another thread than the
// one that took the request: a call that may wait long (a job of systemd's,
// a firewall's apply, a restart) gives its answer through a Completion that
// the route returned at once, so that no thread of the taker's waits for it.
//
// The one who makes the answer calls Give() once; the taker says once with
// Then() where the answer goes. Either may come first: the answer waits for
// its sink, or the sink for its answer. Cancel() (the taker is going away)
// drops the sink: once it returns, the sink is not running and never runs,
// and a later Give() only drops its value. Shared by its two sides through
// std::shared_ptr; every member is safe to call from any thread. The sink
// runs under the completion's own lock and must be short (a post).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "mutex.h"

namespace host {

template <typename T>
class Completion {
 public:
  using Sink = std::function<void(T)>;

  void Give(T value) {
    qiro::MutexLock lock(&mu_);
    if (given_ || cancelled_) return;
    given_ = true;
    if (sink_) {
      Sink sink = std::move(sink_);
      sink_ = nullptr;
      sink(std::move(value));
      return;
    }
    value_ = std::make_unique<T>(std::move(value));
  }

  void Then(Sink sink) {
    qiro::MutexLock lock(&mu_);
    if (cancelled_) return;
    if (value_) {
      std::unique_ptr<T> value = std::move(value_);
      sink(std::move(*value));
      return;
    }
    if (!given_) sink_ = std::move(sink);
  }

  void Cancel() {
    qiro::MutexLock lock(&mu_);
    cancelled_ = true;
    sink_ = nullptr;
    value_.reset();
  }

  // Whether the answer has been given (whether or not it reached a sink).
  bool Given() const {
    qiro::MutexLock lock(&mu_);
    return given_;
  }

 private:
  mutable qiro::Mutex mu_;
  bool given_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  Sink sink_ GUARDED_BY(mu_);
  std::unique_ptr<T> value_ GUARDED_BY(mu_);  // given before a sink came
};

}  // namespace host
