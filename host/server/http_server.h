// The HTTP face of the host: /webapi answered through the same dispatch as
// the command line, bearer-token authentication, the service screens' page
// at /, access and audit lines on standard error. The engine underneath is
// host/http_engine.h; the paths are the route table built here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http_routes.h"
#include "metrics.h"
#include "module_loader.h"
#include "sessions.h"

namespace host {

class InterfaceGuard;
class LiveState;

struct ServeOptions {
  std::string listen = "127.0.0.1:5080";
  std::string token_file;  // default: etc/webapi.token under the root
  std::string viewer_token_file;  // default: etc/webapi-viewer.token under the root
  std::string web_dir;     // default: share/qiro-webapi/web beside bin/
  // Names besides the listen address and localhost that Host may carry.
  std::vector<std::string> allow_hosts;
  // How long a page session lasts unused (renewed by each use).
  long long session_seconds = 12 * 3600;
};

// The page folder of this installation.
std::string DefaultWebDir();

// The language for a request without "lang": the first tag of an
// Accept-Language header, by preference, that the root has texts for; ""
// when none has.
std::string LanguageFromAcceptHeader(const std::string& header);

// The server's paths: /webapi, /host/interfaces and the page in `web_dir`
// ("" for none), with `token` as the bearer token, and the guarded
// interface change's three POST paths answered by `guard` (borrowed, it must
// outlive the table; null for none). Serve and the host fuzzer use the same table. New
// paths are added here (see http_routes.h). With `metrics` (borrowed; it
// must outlive the table) every API call is counted and GET /metrics serves
// its text. With `live` (borrowed; it must outlive the table) the viewer
// token has its role, every state-changing call is recorded in the activity
// log, and GET /webapi/events and /webapi/activity are served; without it
// only `token` is accepted. Either way each call is checked by role and
// verb (roles.h) before it runs. Session tokens from sign-in codes are
// checked against `sessions` (null: a store of its own, keyed by `token`).
RouteTable BuildRoutes(const ModuleSet& modules, const std::string& token,
                       const std::string& web_dir, InterfaceGuard* guard = nullptr,
                       Metrics* metrics = nullptr, LiveState* live = nullptr,
                       std::shared_ptr<SessionStore> sessions = nullptr);

// Serves until SIGINT or SIGTERM, then finishes the requests in flight and
// returns 0; returns 1 when it cannot start. The two signals are blocked on
// entry (callers that may take long before calling block them earlier, so
// that a signal during start-up is not lost) and taken by one thread.
int Serve(const ModuleSet& modules, const ServeOptions& options);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it
// starts later), so that Serve sees them whenever they arrive.
void BlockStopSignals();

}  // namespace host
