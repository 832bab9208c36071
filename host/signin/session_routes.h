// The page's sign-in over HTTP: the /webapi/session paths and the check of
// session tokens that the server's authentication makes after its own
// tokens.
//
//   POST   /webapi/session      {"code":"CODE"} or {"user":"NAME","password":"PW"}
//                                (no token) → a session token
//   GET    /webapi/sessions     (admins) every open session: user, address, start, last use
//   DELETE /webapi/sessions?id=ID  (admins) ends one; POST /webapi/sessions/end {"id"} too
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
#include "password_check.h"
#include "rate_limit.h"
#include "sessions.h"
#include "user_roles.h"

namespace host {

// Milliseconds since the epoch.
int64_t WallClockMs();

// The token of "Authorization: Bearer TOKEN"; "" without one.
std::string BearerOf(const HttpRequest& req);

// Sign-in with a Unix account's password: the helper that checks it, the
// groups that give a role, and how long a refused password takes to answer
// (every refusal takes the same time, whatever failed).
struct PasswordSignIn {
  std::shared_ptr<PasswordChecker> checker;  // null: password sign-in is off
  RoleGroups groups;
  int64_t refusal_delay_ms = 2000;
};

// A live session token: ok, with the role and user the session carries, renewed. Otherwise not ok, with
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
                      std::shared_ptr<AddressRateLimiter> attempts = nullptr,
                      PasswordSignIn passwords = PasswordSignIn());

// Checks every password session again: the user's groups (a session whose
// user is in no group any more ends; one whose role changed takes the new
// one) and, with a checker, whether the account may still be used (a locked
// or expired account's sessions end). Each ended session is told to `log`.
// Blocks while the helper answers: for a housekeeping thread, not a worker.
void ReviewPasswordSessions(SessionStore* sessions, const PasswordSignIn& passwords,
                            const std::function<void(const std::string&)>& log);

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
