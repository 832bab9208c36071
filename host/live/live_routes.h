// The server's paths of the pushed state and the activity record, and the
// roles of the two bearer tokens, for the route table (http_routes.h).
#pragma once

#include <string>

#include "http_routes.h"
#include "live_state.h"
#include "roles.h"

namespace host {

// Who holds `bearer`: the administrator's token is "admin" (session
// "token-file"), the viewer token of `live` (when not null) "viewer"
// (session "viewer-token-file").
// Both comparisons always run, so the time taken tells nothing of which
// token was near.
AuthResult AuthenticateBearer(const std::string& admin_token, const LiveState* live,
                              const std::string& bearer);

// The role of an authenticated request; anything but "admin" may only look.
Role RoleOf(const Principal& principal);

// GET /webapi/events (text/event-stream, resumed by Last-Event-ID) and
// GET /webapi/activity?limit=N, both for either role. `live` must outlive
// the table.
void AddLiveRoutes(LiveState& live, RouteTable* table);

// Makes every stream route of `table` (those added so far) note its stream
// under the request's session in live.session_streams(), so that the end
// of the session ends it; a stream of a session that has just ended is
// closed before it starts. Call once, after the last stream route.
void EndStreamsWithTheirSession(LiveState& live, RouteTable* table);

}  // namespace host
