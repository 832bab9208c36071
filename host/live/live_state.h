// What the server adds around the module calls for pushed state and
// accountability, independent of the HTTP engine: the two tokens and their
// roles, the event hub, its open streams with its one state watcher, the activity log, and the
// answers of /webapi/events and /webapi/activity. The server's routes
// (live_routes.h) ask it who a token is, record /webapi's calls through its
// activity recorder and open streams on streams(). Safe from several threads
// once started.
#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "activity_log.h"
#include "event_hub.h"
#include "event_streams.h"
#include "log_follow.h"
#include "session_streams.h"
#include "module_loader.h"
#include "roles.h"
#include "state_watcher.h"

namespace host {

class LiveState {
 public:
  // Borrows `modules`, which must outlive this. `check_ms` > 0 makes the
  // watcher check that often besides its notices (StateWatcher).
  explicit LiveState(const ModuleSet& modules, int check_ms = 0);
  ~LiveState();
  LiveState(const LiveState&) = delete;
  LiveState& operator=(const LiveState&) = delete;

  // Loads or creates the viewer token file (empty name:
  // etc/webapi-viewer.token under the root), which must not hold
  // `admin_token`, and starts the watcher. False with `*error` naming the
  // file or the cause.
  bool Start(const std::string& admin_token, const std::string& viewer_token_file,
             std::string* error);
  // Stops the watcher and closes every event stream.
  void Stop();

  // Whether `bearer` is the viewer token; in time that depends only on the
  // token's length.
  bool IsViewerToken(const std::string& bearer) const;
  // The administrator's token as Start or the last ReloadTokens set it; ""
  // before Start.
  std::string AdminToken() const;
  // Which token `bearer` is, under one lock: sets *admin and *viewer (the
  // administrator's token is `before_start` until Start). Both comparisons
  // always run, in time that depends only on the tokens' lengths.
  void Identify(const std::string& before_start, const std::string& bearer, bool* admin,
                bool* viewer) const;

  // Reads the administrator's token file `admin_file` and the viewer's
  // again (on reload). A file that is missing, cannot be read, has a mode
  // it may not have, or would make both tokens the same, keeps the token it
  // held, with the reason in `*problems`; each token that changed is named
  // in `*changes` (never its value). `*admin_changed` tells whether the
  // administrator's did.
  void ReloadTokens(const std::string& admin_file, std::vector<std::string>* changes,
                    std::vector<std::string>* problems, bool* admin_changed);

  // The activity record's observer, for the pipeline of /webapi's calls.
  CallObserver* activity_recorder() { return &recorder_; }

  // Records a state-changing request the host answers itself (not a
  // module's method), e.g. a viewer refused at /webapi/interface-change:
  // api "webapi", `method` the path below /webapi/, `body` the request as
  // sent (its members when it is a JSON object).
  void RecordHostRequest(const std::string& client, Role role, const std::string& method,
                         const std::string& body, const Json::Value& answer);

  // Records what the interface guard did (InterfaceAuditSink's record) as
  // an activity entry; a revert at the deadline or at start, which no
  // client asked for, has client null and role "server".
  void RecordInterfaceGuard(const Json::Value& record);

  // The answer of GET /webapi/activity for the query's `limit` ("" when it
  // has none): data {"entries":[...]}, or 400 naming the bad limit.
  // `kind` is the query's `kind`: "" or "all", "changes" (success and
  // failure entries), "refusals"; anything else is 400.
  Json::Value ActivityAnswer(const std::string& limit, const std::string& kind = "");

  EventHub& hub() { return hub_; }
  ActivityLog& activity() { return activity_; }
  EventStreams& streams() { return streams_; }
  LogFollowers& log_followers() { return log_followers_; }
  SessionStreams& session_streams() { return session_streams_; }

  // A sign-in session ended (sign-out, expiry): every stream opened with
  // it closes now, whichever route serves it.
  void EndSession(const std::string& session);

 private:
  void Record(const Json::Value& entry);

  mutable qiro::Mutex tokens_mu_;
  std::string admin_token_ GUARDED_BY(tokens_mu_);
  std::string viewer_token_ GUARDED_BY(tokens_mu_);
  std::string viewer_file_;  // set by Start
  EventHub hub_;
  ActivityLog activity_;
  ActivityRecorder recorder_;
  StateWatcher watcher_;
  EventStreams streams_;
  LogFollowers log_followers_;
  SessionStreams session_streams_;
};

}  // namespace host
