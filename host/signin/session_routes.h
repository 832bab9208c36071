// The page's sign-in over HTTP: the /webapi/session paths and the check of
// session tokens that the server's authentication makes after its own
// tokens.
//
//   POST   /webapi/session      {"code":"CODE"} (no token) → a session token
//   GET    /webapi/session      the caller's role and the session's lifetime
//   DELETE /webapi/session      ends the caller's session (sign-out)
//   POST   /webapi/session/end  the same, for clients without DELETE
//
// The routes share the SessionStore they are given; everything here is safe
// from any thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "http_routes.h"
#include "sessions.h"

namespace host {

// Milliseconds since the epoch.
int64_t WallClockMs();

// The token of "Authorization: Bearer TOKEN"; "" without one.
std::string BearerOf(const HttpRequest& req);

// A live session token: ok, role "admin", renewed. Otherwise not ok, with
// the detail "session expired; ..." for an expired one and "not
// authenticated" for anything else.
AuthResult AuthenticateSession(SessionStore* sessions, const std::string& bearer);

// Adds the session routes to `table`, in front of a page route that would
// match every path. The GET and DELETE forms authenticate with
// table->authenticate as it is when this is called (so it is set first).
// `log` takes one line of text per sign-in attempt and sign-out.
void AddSessionRoutes(std::shared_ptr<SessionStore> sessions,
                      std::function<void(const std::string&)> log, RouteTable* table);

}  // namespace host
