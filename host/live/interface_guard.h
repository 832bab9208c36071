// A change of the firewall's target interface that undoes itself unless it is
// confirmed. The page asks for a change, checks that it still reaches the
// server, and confirms ("keep"); when no confirmation comes by the deadline
// the guard sets the previous interface back on its own. The change waiting
// for confirmation is persisted, so a server that is restarted (or crashed)
// before the deadline still reverts it: overdue at once, otherwise on time.
//
// The interface is read and set only through the module's Conf get and set
// methods (host::Dispatch), so the guard stores nothing the module would not.
// One InterfaceGuard per server; all its methods are safe to call from
// several threads at once. It owns one timer thread, started by Start() and
// joined by the destructor.
#pragma once

#include <json/value.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <thread>

#include "mutex.h"
#include "module_loader.h"

namespace host {

struct PendingInterfaceChange {
  std::string change_id;
  std::string previous;   // the value set back when the change is not kept
  std::string interface;  // the value set by the change
  int64_t deadline_ms = 0;  // milliseconds since the epoch
};

// What the guard did, for the audit line and the activity log:
// {"action":"change"|"keep"|"revert"|"repair", "change_id", "previous",
//  "interface", "reason" (revert: "page", "deadline" or "start"; repair:
// "start", "system" for a start setting changed outside the server, or
// "set" for a set of the stored interface that found the firewall apart),
// "client" (when a request asked), "outcome":"success"|"failure",
// "code":null|INT, "firewall" (revert and repair: what the firewall held
// afterwards, or what differed and was set)}. A repair has empty change_id,
// previous and interface.
using InterfaceAuditSink = std::function<void(const Json::Value& record)>;

class InterfaceGuard {
 public:
  static constexpr int kDefaultKeepSeconds = 30;
  static constexpr int kMinKeepSeconds = 5;
  static constexpr int kMaxKeepSeconds = 300;
  // A revert that fails (the appliance refused the write) is tried again
  // after this long, until it succeeds or the server stops.
  static constexpr int kRetryMs = 5000;

  // `pending_path` is the file of the waiting change (normally
  // var/lib/webapi/pending-interface.json under the root); its folder is
  // made when needed. `modules` must outlive the guard.
  InterfaceGuard(const ModuleSet& modules, std::string pending_path, InterfaceAuditSink audit);
  ~InterfaceGuard();
  InterfaceGuard(const InterfaceGuard&) = delete;
  InterfaceGuard& operator=(const InterfaceGuard&) = delete;

  // Tells the firewall the server's own ports (`server_ports`, "5443/tcp"
  // separated by spaces, "" for none), which the zone keeps open. Takes up a
  // change left by an earlier run: one whose deadline has passed is reverted
  // before Start returns, a later one is armed. A pending file that cannot
  // be parsed is reported on standard error and left in place. Then brings
  // the firewall in line with the stored settings (audited as a repair when
  // it differed) and makes it follow start settings changed outside.
  void Start(const std::string& server_ports = "");

  // The three requests, each with the request body as sent and the client's
  // address for the audit. Each returns the answer in the host's form: a
  // success with data, a host error (400 for a malformed body, 404 for a
  // change_id that is not waiting, 500 when the pending file cannot be
  // written), or the module's own error answer of its get or set.
  //
  // Change: {"interface":ID, "keep_seconds":5..300 (default 30)} → data
  // {"change_id","previous","interface","deadline_ms"}. While a change is
  // waiting, a further change keeps the first one's `previous`: what is set
  // back is always the last confirmed interface.
  Json::Value Change(const std::string& body, const std::string& client);
  // Keep: {"change_id":ID} → data {"change_id","interface"}.
  Json::Value Keep(const std::string& body, const std::string& client);
  // Revert: {"change_id":ID} → data {"change_id","interface"} (the value set
  // back). The page asks for this when it gives up before the deadline.
  Json::Value Revert(const std::string& body, const std::string& client);

  // The change waiting for confirmation; false when there is none.
  bool Pending(PendingInterfaceChange* change) const;

  // The answer of GET /webapi/interface-change: data {"pending": null} or
  // {"pending": {"change_id","previous","interface","deadline_ms",
  // "remaining_ms"}}, remaining_ms by this server's clock, so that a page
  // whose clock differs still counts down the right time.
  Json::Value PendingAnswer() const;

 private:
  void TimerLoop();
  void RepairLocked(const std::string& reason) REQUIRES(mu_);
  // The firewall followed a start setting changed outside, or a set of the
  // stored interface repaired it (`reason` "system" or "set"), or failed to.
  void Followed(const char* what, const char* reason, bool failed);
  // Sets `previous` back and, on success, forgets the change. Returns the
  // module's answer.
  Json::Value RevertLocked(const std::string& reason, const std::string& client)
      REQUIRES(mu_);
  bool SavePendingLocked(const PendingInterfaceChange& change, std::string* error)
      REQUIRES(mu_);
  void ForgetPendingLocked() REQUIRES(mu_);
  void Audit(const char* action, const PendingInterfaceChange& change, const std::string& reason,
             const std::string& client, const Json::Value& answer,
             const std::string& firewall = "");

  const ModuleSet& modules_;
  const std::string pending_path_;
  const InterfaceAuditSink audit_;

  // mu_ is held across the module calls of a change, keep or revert, so
  // that the three never interleave; nothing else is locked inside it but
  // the module's own locks.
  mutable qiro::Mutex mu_;
  qiro::CondVar wake_{&mu_};
  bool have_pending_ GUARDED_BY(mu_) = false;
  PendingInterfaceChange pending_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread timer_;
};

}  // namespace host
