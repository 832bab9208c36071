// The server's pushed state: one hub that numbers every event, keeps the
// most recent ones in a bounded ring for clients that reconnect with
// Last-Event-ID, and hands each subscriber its own bounded queue. A
// subscriber that lets its queue fill is dropped rather than buffered
// without bound; the stream that serves it then closes.
//
// Event ids are decimal integers that start, for each run of the server, at
// the wall-clock time in microseconds, so an id from an earlier run is older
// than every id of this one and resumes as "resync".
//
// EventHub and Subscription are safe to use from several threads. The hub
// owns its subscribers' queues through shared pointers; a Subscription
// stays valid after the hub dropped it (it then reports Closed).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mutex.h"

namespace host {

struct Event {
  uint64_t id = 0;
  std::string type;  // "service", "interface", "activity", "resync"
  std::string data;  // one line of JSON
};

// The event in the stream's wire form: "id: N\nevent: T\ndata: D\n\n".
std::string FormatEvent(const Event& event);

// A comment line that keeps proxies from closing an idle stream.
constexpr char kHeartbeat[] = ": heartbeat\n\n";
constexpr int kHeartbeatSeconds = 15;

class EventHub;

class Subscription {
 public:
  enum class State { kOpen, kDropped, kClosed };

  // Moves the queued events into `*events` (appended) without waiting.
  // Returns the state: kDropped when the queue overflowed (the queued
  // events are discarded), kClosed when the hub shut down.
  State Take(std::vector<Event>* events);

  // Waits until an event is queued, the subscription ends, or `timeout_ms`
  // passes; then as Take.
  State WaitAndTake(int timeout_ms, std::vector<Event>* events);

  // Called, from the publishing thread and without the hub's lock, each
  // time the queue goes from empty to non-empty and when the subscription
  // ends. An event-driven server posts its write from here. Set it before
  // the first publish it must see; it may be called once more just after
  // it is replaced.
  void SetNotify(std::function<void()> notify);

  // Ends the subscription from the reader's side; the hub forgets it at
  // its next publish. A callback copied just before may still run once.
  void Close();

  bool IsOpen();

 private:
  friend class EventHub;
  Subscription(size_t max_queue, size_t max_bytes)
      : max_queue_(max_queue), max_bytes_(max_bytes), ready_(&mu_) {}
  // Queues the event. Returns the state afterwards (kDropped when it
  // overflowed the queue just now) and, in `*notify`, the callback to run
  // when the reader must be woken.
  State Push(const Event& event, std::function<void()>* notify);
  void WaitForEvent(int timeout_ms);
  // Closes from the hub's side; the callback to run, if any.
  std::function<void()> End();

  const size_t max_queue_;
  const size_t max_bytes_;
  // Lock order: the hub's mutex may be held while this one is taken, never
  // the other way round.
  qiro::Mutex mu_;
  qiro::CondVar ready_;
  std::deque<Event> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  State state_ GUARDED_BY(mu_) = State::kOpen;
  std::function<void()> notify_ GUARDED_BY(mu_);
};

class EventHub {
 public:
  // `ring` events are kept for resumption; each subscriber may hold
  // `max_queue` unread events of at most `max_bytes` of data before it is
  // dropped (an event larger than that alone is still queued).
  explicit EventHub(size_t ring = 512, size_t max_queue = 256, size_t max_bytes = 1 << 20);
  // Closes every subscription.
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Numbers the event, keeps it in the ring and queues it for every open
  // subscriber. Returns its id.
  uint64_t Publish(const std::string& type, const std::string& data);

  // A new subscriber. With `last_event_id` (the header's text; "" for a
  // fresh client) the events after it are queued at once when the ring
  // still holds them, and a single "resync" event otherwise (also for an
  // id that this run never gave out).
  std::shared_ptr<Subscription> Subscribe(const std::string& last_event_id);

  // Closes every subscription; later Subscribe calls get closed ones.
  void Shutdown();

  size_t SubscriberCount() const;
  // Subscribers dropped for not reading, since the start.
  uint64_t DroppedCount() const;

 private:
  const size_t ring_size_;
  const size_t max_queue_;
  const size_t max_bytes_;
  mutable qiro::Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_);
  std::deque<Event> ring_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Subscription>> subscribers_ GUARDED_BY(mu_);
  bool shut_down_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace host
