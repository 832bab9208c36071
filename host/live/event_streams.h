// The open event streams of an event-driven server. Each stream is a hub
// subscription written to the engine's sink as events arrive: the
// subscription's notify callback, run on the publishing thread, takes what
// is queued and hands it to the sink, which never blocks. Nothing waits per
// stream, so an idle stream costs a subscription, a sink and a socket, no
// thread. One timer thread writes the heartbeat comment to every open
// stream. A reader that does not take its output is dropped by the sink
// (over StreamSink::kMaxUnsent unsent) or by the hub (its queue full);
// either closes both sides.
//
// Lock order: a stream's own mutex, then the subscription's, then the
// sink's. The sink's close callbacks take none of them but the
// subscription's, so a drop during a write cannot deadlock. Safe from
// several threads.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_hub.h"
#include "http_routes.h"
#include "mutex.h"

namespace host {

class EventStreams {
 public:
  // Borrows `hub`, which must outlive this. Starts the heartbeat timer.
  explicit EventStreams(EventHub* hub, int heartbeat_ms = kHeartbeatSeconds * 1000);
  // Stops the timer and closes every stream still open.
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // The text a stream starts with: a retry hint and a comment.
  static std::string Opening();

  // Streams open at once, in all and from one client address: well below
  // the engine's connection limits, so that streams nobody reads cannot
  // leave other clients (an admin's request included) without a connection.
  static constexpr size_t kMaxStreams = 1024;
  static constexpr size_t kMaxStreamsPerClient = 16;

  // "" when a stream for `client` may open now, else why not (for a 503).
  std::string Admit(const std::string& client);

  // Serves one client on `sink`: the opening, then what it missed since
  // `last_event_id` ("" for none; see EventHub::Subscribe), then every new
  // event until either side ends the stream. `session` names the sign-in
  // session the stream was opened with ("" or a token file's name for
  // none), for CloseSession; `client` its address, for the bounds above (a
  // stream past them, which Admit would have refused, is closed at once).
  void Open(const std::string& last_event_id, std::shared_ptr<StreamSink> sink,
            const std::string& session = "", const std::string& client = "");

  // Ends at once every stream opened with `session` (signed out or
  // expired); the number ended.
  size_t CloseSession(const std::string& session);

  // Streams open now.
  size_t Count();

 private:
  struct Stream;
  static void Drain(Stream* stream);
  std::string AdmitLocked(const std::string& client) REQUIRES(mu_);
  // Waits one heartbeat period; false once stopping.
  bool WaitForTick();
  void RunTimer();

  EventHub* const hub_;
  const int heartbeat_ms_;
  qiro::Mutex mu_;
  qiro::CondVar wake_;
  std::vector<std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  // Sessions ended lately, oldest first, so that a stream whose request
  // was authenticated just before its session ended is closed as it opens.
  std::deque<std::string> ended_sessions_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread timer_;
};

}  // namespace host
