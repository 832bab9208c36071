// Whether a client still reaches the server after a guarded interface
// change, proven by a request that could not have used a connection opened
// before the change: a firewall passes the connections it has let in, so an
// answer on one of those proves nothing.
//
// When a change takes effect, the proof takes the serial of the last
// connection accepted so far (LastAcceptedConnection(), http_engine.h) as
// the change's mark and has every idle keep-alive connection closed; a
// request whose connection's serial is above the mark came on a connection
// accepted after the change. The probe (GET /webapi/interface-change/probe)
// says so and ends its connection, so that a client whose probe came on an
// older one (a connection that was busy at the change) opens a new one for
// the next. A keep is taken only from an address that has proven itself
// this way, or whose keep comes on such a connection itself.
//
// A change taken up from an earlier run has no mark: every connection of
// this run was accepted after it. One ReachProof per server, shared by the
// route table; every method is safe to call from several threads at once.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "http_routes.h"
#include "mutex.h"

namespace host {

class ReachProof {
 public:
  // How many changes' marks and proven addresses are kept: a change older
  // than that is long kept, set back or replaced.
  static constexpr size_t kKeptChanges = 8;
  // Proven addresses kept a change.
  static constexpr size_t kMaxAddresses = 256;

  // `close_idle(serial)` closes the idle connections accepted up to
  // `serial` (HttpEngine::CloseIdleConnections); it may be set later, or
  // never (then idle connections stay, and only probes end theirs).
  void SetIdleCloser(std::function<void(uint64_t)> close_idle);

  // Change `change_id` took effect now: its mark is taken and the idle
  // connections accepted until now are closed.
  void Applied(const std::string& change_id);

  // Whether `req` came on a connection accepted after change `change_id`
  // took effect; when it did, its client counts as proven for that change.
  bool Witness(const std::string& change_id, const HttpRequest& req);

  // Whether `req`'s client reached the server on a new connection since
  // change `change_id` took effect (a probe, or `req` itself).
  bool Proven(const std::string& change_id, const HttpRequest& req);

 private:
  struct Change {
    uint64_t mark = 0;
    uint64_t order = 0;  // which change came last, for forgetting the oldest
    std::set<std::string> proven;
  };
  bool NewConnection(const std::string& change_id, const HttpRequest& req) REQUIRES(mu_);

  qiro::Mutex mu_;
  std::function<void(uint64_t)> close_idle_ GUARDED_BY(mu_);
  std::map<std::string, Change> changes_ GUARDED_BY(mu_);
  uint64_t order_ GUARDED_BY(mu_) = 0;
};

}  // namespace host
