// The server's route table: /webapi answered through the same call pipeline
// as the command line, bearer-token and session authentication, the
// pushed state, metrics, the API's description, the guarded interface
// change and the service screens' page at /. The engine underneath is
// engine/http_engine.h; the access lines are access_log.h's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http_routes.h"
#include "metrics.h"
#include "module_loader.h"
#include "session_routes.h"
#include "sessions.h"

namespace host {

class CallPipeline;
class InterfaceGuard;
class LiveState;
class ReachProof;

// Whether a /webapi request holds a call that may wait long (a method that
// changes state; CallPipeline::MayWaitLong), so that it is answered on the
// long-call threads rather than on a worker. Only a POST can; a batch that
// holds one is answered there as a whole.
bool HoldsLongCall(const CallPipeline& pipeline, const HttpRequest& req);

// Whether a request or answer large enough to leave much freed memory
// behind was answered since the last call; the server then hands memory
// back to the system (ReturnFreedMemory) once the request is gone too.
bool TakeLargeRequestNote();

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
// With `guard`, GET /webapi/interface-change/probe tells a client whether it
// reached the server on a connection opened after the waiting change took
// effect, and a keep is taken only from a client that did (reach_proof.h);
// `reach` (null: one of its own, which closes no idle connections) keeps
// what was proven.
RouteTable BuildRoutes(const ModuleSet& modules, const std::string& token,
                       const std::string& web_dir, InterfaceGuard* guard = nullptr,
                       Metrics* metrics = nullptr, LiveState* live = nullptr,
                       std::shared_ptr<SessionStore> sessions = nullptr,
                       PasswordSignIn passwords = PasswordSignIn(),
                       std::shared_ptr<ReachProof> reach = nullptr);

}  // namespace host
