// What the server adds around the module calls for pushed state and
// accountability, independent of the HTTP engine: the two tokens and their
// roles, the event hub with its one root watcher, the activity log, and the
// answers of /webapi/events and /webapi/activity. The engine parses HTTP,
// asks Authenticate, answers /webapi through AnswerWebApi and streams the
// text of an EventStream. Safe from several threads once started.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "activity_log.h"
#include "event_hub.h"
#include "module_loader.h"
#include "roles.h"
#include "root_watcher.h"
#include "web_request.h"

namespace host {

class LiveState {
 public:
  // Borrows `modules`, which must outlive this.
  explicit LiveState(const ModuleSet& modules);
  ~LiveState();
  LiveState(const LiveState&) = delete;
  LiveState& operator=(const LiveState&) = delete;

  // Loads or creates both token files (empty names: etc/webapi.token and
  // etc/webapi-viewer.token under the root) and starts the watcher. False
  // with `*error` naming the file or the cause.
  bool Start(const std::string& token_file, const std::string& viewer_token_file,
             std::string* error);
  // Stops the watcher and closes every event stream.
  void Stop();

  const std::string& admin_token() const { return admin_token_; }

  // The role of a bearer token; false for no or a wrong token.
  bool Authenticate(const std::string& bearer, Role* role) const;

  // Answers one authenticated /webapi request (`verb` as sent; a JSON body
  // when `json_body`, else `fields`) and records its state-changing calls.
  WebAnswer AnswerWebApi(const std::string& verb, bool json_body, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& fallback_lang, const std::string& client, Role role);

  // The answer of GET /webapi/activity for the query's `limit` ("" when it
  // has none): data {"entries":[...]}, or 400 naming the bad limit.
  Json::Value ActivityAnswer(const std::string& limit);

  EventHub& hub() { return hub_; }
  ActivityLog& activity() { return activity_; }

 private:
  const ModuleSet& modules_;
  std::string admin_token_;
  std::string viewer_token_;
  EventHub hub_;
  ActivityLog activity_;
  RootWatcher watcher_;
};

// The text of one event stream for an engine that writes as it goes: the
// opening (a retry hint), then events as they come, or a heartbeat comment
// when none came for kHeartbeatSeconds.
class EventStream {
 public:
  EventStream(EventHub* hub, const std::string& last_event_id);
  ~EventStream();

  // What to send first.
  static std::string Opening();

  // Blocks up to `wait_ms` for events; `*text` gets them, or a heartbeat
  // when none came. False when the stream must end: its reader fell too
  // far behind (dropped) or the server stops.
  bool Next(int wait_ms, std::string* text);

  // Without blocking: the events queued now (possibly none). False as Next.
  bool Poll(std::string* text);

  Subscription& subscription() { return *subscription_; }

 private:
  std::shared_ptr<Subscription> subscription_;
};

}  // namespace host
