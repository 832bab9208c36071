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
#include "rate_limit.h"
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
// `log` takes one line of text per sign-in and sign-out, `log_refused`
// (when set; else `log`) one per refused sign-in attempt. With `attempts`,
// a client address past its rate of sign-in attempts is answered 429 with
// Retry-After, its code not looked at.
void AddSessionRoutes(std::shared_ptr<SessionStore> sessions,
                      std::function<void(const std::string&)> log, RouteTable* table,
                      std::function<void(const std::string&)> log_refused = nullptr,
                      std::shared_ptr<AddressRateLimiter> attempts = nullptr);

// Sign-in attempts one client address may make: kSigninAttemptsPerSecond a
// second, up to kSigninAttemptBurst at once.
constexpr double kSigninAttemptsPerSecond = 10;
constexpr double kSigninAttemptBurst = 10;
// And all addresses together, however many: kSigninAttemptsInAllPerSecond a
// second, up to kSigninAttemptBurstInAll at once.
constexpr double kSigninAttemptsInAllPerSecond = 50;
constexpr double kSigninAttemptBurstInAll = 100;

// Milliseconds on the steady clock.
int64_t SteadyClockMs();

}  // namespace host
