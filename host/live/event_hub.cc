/*
 * Hands each published event to the bounded queue of every open subscription, and keeps the newest
 * events in a ring so that a returning client can catch up by id. Hub methods may take a
 * subscription's lock while holding their own, never the reverse. Notify callbacks are collected
 * under the locks and run once both are released, so they may call back into either object. A
 * subscription that has left the open state does not return to it.
 */
#include "event_hub.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>

namespace host {

std::string FormatEvent(const Event& event) {
  // The data is one line of JSON, so a single data field carries it; a
  // newline in it would end the field early, so it never gets one.
  std::string data = event.data;
  data.erase(std::remove(data.begin(), data.end(), '\n'), data.end());
  data.erase(std::remove(data.begin(), data.end(), '\r'), data.end());
  return "id: " + std::to_string(event.id) + "\nevent: " + event.type + "\ndata: " + data +
         "\n\n";
}

Subscription::State Subscription::Take(std::vector<Event>* events) {
  qiro::MutexLock lock(&mu_);
  if (state_ == State::kOpen) {
    for (Event& event : queue_) events->push_back(std::move(event));
  }
  queue_.clear();
  queued_bytes_ = 0;
  return state_;
}

void Subscription::WaitForEvent(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  qiro::MutexLock lock(&mu_);
  while (queue_.empty() && state_ == State::kOpen) {
    if (!ready_.WaitUntil(&mu_, deadline)) break;
  }
}

Subscription::State Subscription::WaitAndTake(int timeout_ms, std::vector<Event>* events) {
  WaitForEvent(timeout_ms);
  return Take(events);
}

bool Subscription::IsOpen() {
  qiro::MutexLock lock(&mu_);
  return state_ == State::kOpen;
}

// Events queued before this call, such as a replay by Subscribe, set off no callback, and an event
// added to a queue that is not empty sets off none either. The owner therefore has to Take once
// after setting it.
void Subscription::SetNotify(std::function<void()> notify) {
  qiro::MutexLock lock(&mu_);
  notify_ = std::move(notify);
}

void Subscription::Close() {
  qiro::MutexLock lock(&mu_);
  if (state_ == State::kOpen) state_ = State::kClosed;
  queue_.clear();
  notify_ = nullptr;
}

Subscription::State Subscription::Push(const Event& event, std::function<void()>* notify) {
  qiro::MutexLock lock(&mu_);
  if (state_ != State::kOpen) return state_;
  // The byte limit applies only to a queue that holds something, so one oversized event still
  // passes. With a limit of 100 bytes, 150 enter an empty queue; one more byte then drops the
  // subscription and all it had queued.
  if (queue_.size() >= max_queue_ ||
      (!queue_.empty() && queued_bytes_ + event.data.size() > max_bytes_)) {
    state_ = State::kDropped;
    queue_.clear();
    queued_bytes_ = 0;
    *notify = notify_;
  } else {
    if (queue_.empty()) *notify = notify_;
    queue_.push_back(event);
    queued_bytes_ += event.data.size();
  }
  ready_.SignalAll();
  return state_;
}

std::function<void()> Subscription::End() {
  qiro::MutexLock lock(&mu_);
  if (state_ == State::kOpen) state_ = State::kClosed;
  queue_.clear();
  ready_.SignalAll();
  return notify_;
}

EventHub::EventHub(size_t ring, size_t max_queue, size_t max_bytes)
    : ring_size_(std::max<size_t>(ring, 1)),
      max_queue_(std::max<size_t>(max_queue, 1)),
      max_bytes_(max_bytes) {
  qiro::MutexLock lock(&mu_);
  // Ids start at the clock in microseconds, so an id from an earlier run normally lies below the
  // ring and leads to a resync, not to a wrong replay.
  next_id_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

EventHub::~EventHub() { Shutdown(); }

uint64_t EventHub::Publish(const std::string& type, const std::string& data) {
  std::vector<std::function<void()>> notifies;
  uint64_t id = 0;
  {
    qiro::MutexLock lock(&mu_);
    Event event;
    // Numbering and queueing share one hold of the lock, so each subscriber gets ids in rising
    // order.
    event.id = id = next_id_++;
    event.type = type;
    event.data = data;
    ring_.push_back(event);
    while (ring_.size() > ring_size_) ring_.pop_front();
    std::vector<std::shared_ptr<Subscription>> kept;
    kept.reserve(subscribers_.size());
    for (std::shared_ptr<Subscription>& subscriber : subscribers_) {
      std::function<void()> notify;
      const Subscription::State state = subscriber->Push(event, &notify);
      if (notify) notifies.push_back(std::move(notify));
      if (state == Subscription::State::kDropped) ++dropped_;
      if (state == Subscription::State::kOpen) kept.push_back(std::move(subscriber));
    }
    subscribers_.swap(kept);
  }
  for (const auto& notify : notifies) notify();
  return id;
}

std::shared_ptr<Subscription> EventHub::Subscribe(const std::string& last_event_id) {
  std::shared_ptr<Subscription> subscription(new Subscription(max_queue_, max_bytes_));
  qiro::MutexLock lock(&mu_);
  if (shut_down_) {
    subscription->End();
    return subscription;
  }
  if (!last_event_id.empty()) {
    // The events after `last`, when the ring reaches back that far; else
    // the client has missed something we no longer hold, or the id is not
    // one of ours: either way it must reload.
    char* end = nullptr;
    const unsigned long long last = strtoull(last_event_id.c_str(), &end, 10);
    const bool numeric = end != nullptr && *end == '\0' &&
                         last_event_id.find_first_not_of("0123456789") == std::string::npos;
    const uint64_t oldest = ring_.empty() ? next_id_ : ring_.front().id;
    std::function<void()> unused;
    // With ids 10 to 14 in the ring, 9 gets all five if a queue may hold them and 14 gets none,
    // while 8 and 15 lead to a resync. A number too large for strtoull becomes the highest value,
    // and adding one wraps to 0, below `oldest`.
    const bool held = numeric && last + 1 >= oldest && last < next_id_;
    // More missed events than a queue holds: reloading is cheaper anyway.
    if (held && next_id_ - 1 - last <= max_queue_) {
      for (const Event& event : ring_) {
        if (event.id > last) subscription->Push(event, &unused);
      }
    } else {
      Event resync;
      // The newest id given out, so a client that reconnects with it counts as up to date.
      resync.id = next_id_ - 1;
      resync.type = "resync";
      resync.data = "{}";
      subscription->Push(resync, &unused);
    }
  }
  // Added under the lock held since the replay, so no event falls between replay and live
  // delivery.
  subscribers_.push_back(subscription);
  return subscription;
}

void EventHub::Shutdown() {
  std::vector<std::function<void()>> notifies;
  {
    qiro::MutexLock lock(&mu_);
    shut_down_ = true;
    for (const auto& subscriber : subscribers_) {
      std::function<void()> notify = subscriber->End();
      if (notify) notifies.push_back(std::move(notify));
    }
    subscribers_.clear();
  }
  for (const auto& notify : notifies) notify();
}

size_t EventHub::SubscriberCount() const {
  qiro::MutexLock lock(&mu_);
  size_t open = 0;
  // A closed subscription stays listed until the next Publish, so only open ones are counted.
  for (const auto& subscriber : subscribers_) open += subscriber->IsOpen() ? 1 : 0;
  return open;
}

uint64_t EventHub::DroppedCount() const {
  qiro::MutexLock lock(&mu_);
  return dropped_;
}

}  // namespace host
