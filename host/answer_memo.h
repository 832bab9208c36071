// Answers of read-only API requests, kept while nothing they read has
// changed, so that the same request asked again (a page polling the
// listing, several pages open) is answered without calling the module.
//
// An answer is kept only when the system libraries can tell later whether
// it would still be the same (QiroRequestReadSet: every file it read was held
// by their cache, every process it found running can be probed again) and
// every call in it was a successful read-only method. Before a kept answer is
// used, its read set is checked (QiroReadSetHolds), which takes in the changes
// other processes made first: a change made before a request arrives is seen
// by that request, as without the memo. The answers are the very bytes the
// module's answer was encoded to.
//
// Bounded in entries and bytes (least recently used go first); only
// authenticated requests reach it. Thread-safe.
#pragma once

#include <stddef.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/value.h>

#include "dispatch.h"
#include "mutex.h"

struct QiroReadSet;

namespace host {

struct KeptAnswer {
  int http_status = 200;
  std::string allow;
  std::string body;  // the answer's bytes as sent
  // The calls as the access lines and metrics record them (answers without data).
  std::vector<std::pair<ApiCall, Json::Value>> calls;
};

class AnswerMemo {
 public:
  static constexpr size_t kMaxKey = 8192;
  AnswerMemo(size_t max_entries = 1024, size_t max_bytes = 32u << 20);
  AnswerMemo(const AnswerMemo&) = delete;
  AnswerMemo& operator=(const AnswerMemo&) = delete;

  // The answer kept for `key` if what it read still holds, else null (and
  // a stale one is forgotten). With `may_wait` false this never waits for
  // the libraries' lock: null when it cannot tell at once.
  std::shared_ptr<const KeptAnswer> Find(const std::string& key, bool may_wait);

  // Keeps `answer` for `key`, with what the calling thread's open request
  // read; does nothing when that cannot be checked later or the key is over
  // kMaxKey. Call it inside the request scope that covered the answer.
  void Keep(const std::string& key, KeptAnswer answer);

  size_t Size() const;
  // How many answers Find has given.
  int64_t Reused() const { return reused_.load(std::memory_order_relaxed); }

 private:
  struct Entry;
  using Order = std::list<std::pair<std::string, std::shared_ptr<const Entry>>>;
  struct Shard {
    mutable qiro::Mutex mu;
    Order order GUARDED_BY(mu);  // the most recently used first
    std::unordered_map<std::string, Order::iterator> index GUARDED_BY(mu);
    size_t bytes GUARDED_BY(mu) = 0;
  };
  static constexpr size_t kShards = 8;

  Shard& ShardOf(const std::string& key);
  void Forget(Shard& shard, const std::string& key, const Entry* entry);
  static void EraseLocked(Shard& shard, Order::iterator at) REQUIRES(shard.mu);

  const size_t max_entries_;  // per shard
  const size_t max_bytes_;    // per shard
  Shard shards_[kShards];
  std::atomic<int64_t> reused_{0};
};

}  // namespace host
