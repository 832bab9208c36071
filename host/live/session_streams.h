// Which pushed streams belong to which sign-in session, whatever route
// opened them (the event stream, a followed log, any later one), so that a
// session's end ends them all: sign-out and expiry leave no stream pushing
// to a client that is no longer signed in.
//
// Streams are held by weak reference and forgotten once closed. Sessions
// ended lately are remembered, so that a stream whose request was
// authenticated just before its session ended is closed as it opens. Safe
// from several threads.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_routes.h"
#include "mutex.h"

namespace host {

class SessionStreams {
 public:
  // Notes that `sink` serves `session` ("" for none: a token file's
  // streams end with the server). False when the session has ended; the
  // caller then closes the sink instead of serving it.
  bool Track(const std::string& session, const std::shared_ptr<StreamSink>& sink);

  // Closes every stream of `session`; the number closed.
  size_t CloseSession(const std::string& session);

 private:
  // Sessions end at human pace; the window in which a stream may still be
  // opening for one is a request's time.
  static constexpr size_t kRememberedEndedSessions = 256;

  qiro::Mutex mu_;
  std::map<std::string, std::vector<std::weak_ptr<StreamSink>>> streams_ GUARDED_BY(mu_);
  std::deque<std::string> ended_ GUARDED_BY(mu_);
};

}  // namespace host
