/*
 * Ties streams to sessions so that one call can close all those of a session. CloseSession marks
 * the session ended and takes its sinks out under one lock, so a stream opening at that moment is
 * either already listed and closed, or refused by Track.
 */
#include "session_streams.h"

#include <algorithm>

namespace host {
namespace {

void ForgetClosed(std::vector<std::weak_ptr<StreamSink>>* list) {
  list->erase(std::remove_if(list->begin(), list->end(),
                             [](const std::weak_ptr<StreamSink>& weak) {
                               const std::shared_ptr<StreamSink> sink = weak.lock();
                               return sink == nullptr || !sink->Open();
                             }),
              list->end());
}

}  // namespace

bool SessionStreams::Track(const std::string& session, const std::shared_ptr<StreamSink>& sink) {
  if (session.empty()) return true;
  qiro::MutexLock lock(&mu_);
  if (std::find(ended_.begin(), ended_.end(), session) != ended_.end()) return false;
  // Closed streams are dropped as new ones come, so the lists stay as long
  // as the streams open now.
  for (auto it = streams_.begin(); it != streams_.end();) {
    ForgetClosed(&it->second);
    // The entry for this session is kept even when empty, as it is filled just below.
    it = it->second.empty() && it->first != session ? streams_.erase(it) : std::next(it);
  }
  streams_[session].push_back(sink);
  return true;
}

size_t SessionStreams::CloseSession(const std::string& session) {
  if (session.empty()) return 0;
  std::vector<std::shared_ptr<StreamSink>> ending;
  {
    qiro::MutexLock lock(&mu_);
    ended_.push_back(session);
    // The 257th ended session pushes out the oldest.
    if (ended_.size() > kRememberedEndedSessions) ended_.pop_front();
    const auto found = streams_.find(session);
    if (found != streams_.end()) {
      for (const auto& weak : found->second) {
        // The strong reference keeps the sink alive until it is closed below.
        if (std::shared_ptr<StreamSink> sink = weak.lock()) ending.push_back(std::move(sink));
      }
      streams_.erase(found);
    }
  }
  // Closed outside the lock: a sink's close callbacks take other locks.
  size_t closed = 0;
  for (const auto& sink : ending) {
    // Asked before Close, so a sink that had already closed adds 0.
    closed += sink->Open();
    sink->Close();
  }
  return closed;
}

}  // namespace host
