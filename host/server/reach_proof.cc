#include "reach_proof.h"

#include "http_engine.h"

namespace host {

void ReachProof::SetIdleCloser(std::function<void(uint64_t)> close_idle) {
  qiro::MutexLock lock(&mu_);
  close_idle_ = std::move(close_idle);
}

void ReachProof::Applied(const std::string& change_id) {
  std::function<void(uint64_t)> close_idle;
  const uint64_t mark = LastAcceptedConnection();
  {
    qiro::MutexLock lock(&mu_);
    if (changes_.size() >= kKeptChanges && changes_.count(change_id) == 0) {
      auto oldest = changes_.begin();
      for (auto it = changes_.begin(); it != changes_.end(); ++it) {
        if (it->second.order < oldest->second.order) oldest = it;
      }
      changes_.erase(oldest);
    }
    Change& change = changes_[change_id];
    change.mark = mark;
    change.order = ++order_;
    change.proven.clear();
    close_idle = close_idle_;
  }
  if (close_idle) close_idle(mark);
}

bool ReachProof::NewConnection(const std::string& change_id, const HttpRequest& req) {
  const auto it = changes_.find(change_id);
  // Not made by this run: every connection of this run came after it.
  const uint64_t mark = it == changes_.end() ? 0 : it->second.mark;
  return req.connection > mark;
}

bool ReachProof::Witness(const std::string& change_id, const HttpRequest& req) {
  qiro::MutexLock lock(&mu_);
  if (!NewConnection(change_id, req)) return false;
  const auto it = changes_.find(change_id);
  if (it != changes_.end() && it->second.proven.size() < kMaxAddresses) {
    it->second.proven.insert(req.client);
  }
  return true;
}

bool ReachProof::Proven(const std::string& change_id, const HttpRequest& req) {
  qiro::MutexLock lock(&mu_);
  if (NewConnection(change_id, req)) return true;
  const auto it = changes_.find(change_id);
  return it != changes_.end() && it->second.proven.count(req.client) != 0;
}

}  // namespace host
