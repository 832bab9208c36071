/*
 * Maps a request key to an answer given before, spread by hash over shards that each have their
 * own lock, list and index. The list holds the keys and entries in order of use and the index
 * holds iterators into it, so both must change together under the shard's lock. A lookup moves its
 * entry to the front, then checks the read set with the lock released; a stale entry is removed in
 * a second locked step. Storing replaces the key's old entry, then evicts from the back until both
 * limits hold.
 */
#include "answer_memo.h"

#include <functional>
#include <iterator>

#include "qiro_request.h"

namespace host {

struct AnswerMemo::Entry {
  struct FreeReads {
    void operator()(QiroReadSet* reads) const { QiroReadSetFree(reads); }
  };
  std::unique_ptr<QiroReadSet, FreeReads> reads;
  std::shared_ptr<const KeptAnswer> answer;
  size_t bytes = 0;
};

// The limits are divided among the 8 shards: 1024 entries give 128 each, and fewer than 8 still
// give 1.
AnswerMemo::AnswerMemo(size_t max_entries, size_t max_bytes)
    : max_entries_(max_entries / kShards > 0 ? max_entries / kShards : 1),
      max_bytes_(max_bytes / kShards) {}

AnswerMemo::Shard& AnswerMemo::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>()(key) % kShards];
}

std::shared_ptr<const KeptAnswer> AnswerMemo::Find(const std::string& key, bool may_wait) {
  Shard& shard = ShardOf(key);
  std::shared_ptr<const Entry> entry;
  {
    qiro::MutexLock lock(&shard.mu);
    const auto it = shard.index.find(key);
    if (it == shard.index.end()) return nullptr;
    shard.order.splice(shard.order.begin(), shard.order, it->second);
    // This shared pointer keeps the entry alive if another thread evicts it once the lock is
    // released.
    entry = it->second->second;
  }
  // Checked outside the shard's lock: it may read /proc and take in changes.
  const int holds = QiroReadSetHolds(entry->reads.get(), may_wait ? 1 : 0);
  if (holds == 1) {
    reused_.fetch_add(1, std::memory_order_relaxed);
    return entry->answer;
  }
  // Only 0 removes the entry; any other result but 1 leaves it for a later lookup.
  if (holds == 0) Forget(shard, key, entry.get());
  return nullptr;
}

void AnswerMemo::EraseLocked(Shard& shard, Order::iterator at) {
  shard.bytes -= at->second->bytes;
  // The key is read from the list node, so the node must be erased last.
  shard.index.erase(at->first);
  shard.order.erase(at);
}

void AnswerMemo::Forget(Shard& shard, const std::string& key, const Entry* entry) {
  qiro::MutexLock lock(&shard.mu);
  const auto it = shard.index.find(key);
  // Another thread may have kept a fresh answer meanwhile.
  if (it == shard.index.end() || it->second->second.get() != entry) return;
  EraseLocked(shard, it->second);
}

void AnswerMemo::Keep(const std::string& key, KeptAnswer answer) {
  if (key.empty() || key.size() > kMaxKey) return;
  auto entry = std::make_shared<Entry>();
  entry->reads.reset(QiroRequestReadSet());
  if (!entry->reads) return;
  entry->bytes = key.size() + answer.body.size() + answer.allow.size() + 256;
  if (entry->bytes > max_bytes_) return;
  entry->answer = std::make_shared<const KeptAnswer>(std::move(answer));
  Shard& shard = ShardOf(key);
  qiro::MutexLock lock(&shard.mu);
  const auto it = shard.index.find(key);
  // emplace does not replace an existing key, so the index would go on pointing at the old node.
  if (it != shard.index.end()) EraseLocked(shard, it->second);
  shard.order.emplace_front(key, entry);
  shard.index.emplace(key, shard.order.begin());
  shard.bytes += entry->bytes;
  // The new entry is at the front and fits the limits alone, so eviction stops before reaching it.
  while (!shard.order.empty() &&
         (shard.order.size() > max_entries_ || shard.bytes > max_bytes_)) {
    EraseLocked(shard, std::prev(shard.order.end()));
  }
}

size_t AnswerMemo::Size() const {
  size_t size = 0;
  for (const Shard& shard : shards_) {
    qiro::MutexLock lock(&shard.mu);
    size += shard.index.size();
  }
  return size;
}

}  // namespace host
