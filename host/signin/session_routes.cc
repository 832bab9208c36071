/*
 * Serves the sign-in, sign-out and session-listing requests, turning a sign-in code or a password
 * into a session of the shared SessionStore. AddSessionRoutes builds handlers that capture the
 * store and the password settings, and puts their routes at the head of the table. A sign-in POST
 * passes the rate limit, then the body parser, then either exchanges its code at once or hands its
 * password to a separate set of threads. The token it yields comes back as a bearer token, which
 * AuthenticateSession checks and renews. ReviewPasswordSessions runs apart from requests and
 * applies changed groups and accounts to sessions already open.
 */
#include "session_routes.h"

#include <json/reader.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "appliance_seam.h"
#include "call_pipeline.h"
#include "dispatch.h"
#include "json_budget.h"
#include "web_request.h"

namespace host {
namespace {

// The answer may carry a session token or the list of sessions, so no-store keeps it out of
// browser and proxy caches.
HttpResponse JsonData(const Json::Value& data) {
  Json::Value answer;
  answer["success"] = true;
  answer["data"] = data;
  HttpResponse response;
  response.body = EncodeAnswer(answer) + "\n";
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// What a sign-in body asks: {"code":"CODE"} or {"user":"NAME","password":"PW"}.
struct SignInBody {
  SignInBody() = default;
  // Declaring a move constructor deletes the implicit copy constructor, so the struct, and the
  // password in it, cannot be copied by accident.
  SignInBody(SignInBody&&) = default;
  ~SignInBody() { WipeString(&password); }
  // Turns true only when one of the two forms is complete; while it is false the handler answers
  // 400 and uses no other field.
  bool ok = false;
  std::string code;
  std::string user, password;
  bool with_password = false;
};

// A session route's small JSON object body: false for anything else. A body
// past the request's JSON budget is not parsed at all (a sign-in's comes
// before anyone has signed in).
bool ParseObjectBody(const std::string& body, Json::Value* value) {
  // The text check and the budget both come before the parser, so no value tree is built for a
  // body that fails either.
  if (MalformedJsonText(body) != nullptr) return false;
  JsonBudget budget;
  std::string over;
  if (!budget.Charge(body, &over)) return false;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // strictMode writes a stackLimit of its own, so this smaller one has to be set after it. The
  // bodies read here are flat objects of strings and need far fewer than 8 levels.
  builder.settings_["stackLimit"] = 8;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Callers index the result by name, which jsoncpp allows on an object but not on a number,
  // string or array; a name the object lacks simply reads as null.
  return reader->parse(body.data(), body.data() + body.size(), value, &errors) &&
         value->isObject();
}

// Chooses the form by the members present, with the code first: a body holding "code", "user" and
// "password" strings is a code sign-in and its password is not read. A "user" without a string
// "password" leaves ok false.
SignInBody ParseSignInBody(const std::string& body) {
  SignInBody parsed;
  Json::Value value;
  if (!ParseObjectBody(body, &value)) return parsed;
  if (value["code"].isString()) {
    parsed.code = value["code"].asString();
    parsed.ok = true;
  } else if (value["user"].isString() && value["password"].isString()) {
    parsed.user = value["user"].asString();
    parsed.password = value["password"].asString();
    parsed.with_password = true;
    parsed.ok = true;
    // The tree's copy of the password goes now, not when it is freed.
    std::string held = value["password"].asString();
    WipeString(&held);
  }
  return parsed;
}

// The group names of `names` joined with ", ".
std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// A 503 for trouble that should pass: the callers give 1 second for a full password queue, 10 for
// an unavailable checker and 60 for too many code sign-ins.
HttpResponse Busy(const std::string& detail, int retry_after_seconds) {
  HttpResponse busy = JsonError(503, detail);
  busy.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return busy;
}

// HTTP wants a 401 to name the scheme to authenticate with, hence the WWW-Authenticate header.
HttpResponse Refused(const AuthResult& auth) {
  HttpResponse answer = JsonError(401, auth.detail);
  answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  return answer;
}

}  // namespace

// Session and code expiries use the wall clock because a code's expiry is written to disk and must
// still mean the same after a restart. A steady clock has no fixed starting point to offer that.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string BearerOf(const HttpRequest& req) {
  // The scheme's name is case-insensitive, and one or more spaces part it
  // from the token (RFC 9110, 11.1 and 11.4).
  const std::string& header = req.Header("authorization");
  const size_t scheme = strlen("bearer");
  // The length test comes first, so that header[scheme] below is a character of the value and
  // "Bearer" alone is turned away.
  if (header.size() <= scheme || strncasecmp(header.c_str(), "bearer", scheme) != 0 ||
      header[scheme] != ' ') {
    return "";
  }
  // For "Bearer   abc" the search starts at index 6 and stops at 9, giving "abc"; a header with
  // nothing but spaces after the scheme gives "".
  const size_t token = header.find_first_not_of(' ', scheme);
  return token == std::string::npos ? "" : header.substr(token);
}

// Checking is not read-only: a valid token has its expiry moved to a full lifetime from now, so
// each successful call keeps the session alive. The role comes from the store at that moment,
// which is how a SetRole takes effect on a token already handed out.
AuthResult AuthenticateSession(SessionStore* sessions, const std::string& bearer) {
  AuthResult result;
  if (bearer.empty()) return result;
  int64_t expires_in_ms = 0;
  SessionInfo info;
  const SessionResult checked = sessions->Check(bearer, WallClockMs(), &expires_in_ms, &info);
  if (checked == SessionResult::kValid) {
    result.ok = true;
    result.principal.role = info.role;
    result.principal.session = info.name;
    result.principal.user = info.user;
  } else {
    result.detail = SessionRefusalText(checked);
  }
  return result;
}

// Used for measuring delays and rates, which must not jump when the system's time is set.
int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// A password sign-in: the helper's answer, the user's role, and a session.
// Every refusal of the password itself answers `refusal_delay_ms` after
// `started_ms`, so that its time tells nothing of what failed.
HttpResponse PasswordSignInAnswer(SessionStore* sessions, const PasswordSignIn& passwords,
                                  const HttpRequest& req, SignInBody* body, int64_t started_ms,
                                  const std::function<void(const std::string&)>& log,
                                  const std::function<void(const std::string&)>& log_refused) {
  const std::string user = body->user;
  // A name that fails ValidUserName is replaced in the log line, so that text chosen by the client
  // does not end up in the log.
  const std::string who = "signin client=" + req.client + " user=" +
                          (ValidUserName(user) ? user : std::string("(not a user name)"));
  // The one way out for a bad name, a bad password length and a denied password, so that all three
  // give the same text, log line and delay.
  const auto refuse_password = [&]() {
    WipeString(&body->password);
    log_refused(who + " refused: wrong user name or password");
    // Counts from the arrival of the request, not from here: with a delay of 2000 ms and a check
    // that took 300 ms, it sleeps for 1700 ms. A check slower than the delay is answered at once.
    const int64_t left = started_ms + passwords.refusal_delay_ms - SteadyClockMs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
    return JsonError(401, "wrong user name or password");
  };
  if (!passwords.checker) {
    WipeString(&body->password);
    return JsonError(404, "password sign-in is not enabled on this server; use a sign-in address");
  }
  // Such input never reaches the checker, yet it is refused like a wrong password, delay included.
  if (!ValidUserName(user) || body->password.empty() || body->password.size() > 1024) {
    return refuse_password();
  }
  const PasswordAnswer checked = passwords.checker->Check(user, body->password);
  // The password is of no use past the check, so it is wiped before any of the outcomes is
  // handled.
  WipeString(&body->password);
  switch (checked.result) {
    case PasswordResult::kOk:
      break;
    case PasswordResult::kDenied:
      return refuse_password();
    // Answered without the delay and with the reason, unlike kDenied, since this result concerns
    // the account and not the password.
    case PasswordResult::kAccount:
      log_refused(who + " refused: account: " + checked.detail);
      return JsonError(403, "the account " + user + " cannot sign in: " + checked.detail);
    case PasswordResult::kBusy:
      log_refused(who + " refused: too many password checks at once");
      return Busy("too many password checks at once; try again in a moment", 1);
    case PasswordResult::kUnavailable:
      log_refused(who + " refused: " + checked.detail);
      return Busy(checked.detail, 10);
  }
  // The role is looked up only after the password has passed, so the group names in the 403 below
  // go only to someone who proved to be that user.
  const UserRole role = RoleOfUser(user, passwords.groups);
  if (role != UserRole::kAdmin && role != UserRole::kViewer) {
    log_refused(who + " refused: in none of the server's groups");
    return JsonError(403, user + " may not use this server: administrators are members of " +
                              Joined(passwords.groups.admin) + ", viewers of " +
                              Joined(passwords.groups.viewer));
  }
  const std::string role_name = role == UserRole::kAdmin ? "admin" : "viewer";
  std::string token;
  if (!sessions->Open(user, role_name, req.client, WallClockMs(), &token)) {
    return JsonError(500, "cannot make a session token (no random numbers)");
  }
  // The log gets the session's name, which is cut from the token's digest, and not the token.
  log(who + " role=" + role_name + " " + SessionStore::SessionName(token));
  Json::Value data;
  data["token"] = token;
  data["role"] = role_name;
  data["user"] = user;
  data["expires_in"] = Json::Int64(sessions->session_lifetime_ms() / 1000);
  return JsonData(data);
}

// Trades a code for a session on the calling thread. No user stands behind a code, so the session
// is an administrator's and the answer has no "user" member.
HttpResponse CodeSignInAnswer(SessionStore* sessions, const HttpRequest& req,
                              const std::string& code,
                              const std::function<void(const std::string&)>& log,
                              const std::function<void(const std::string&)>& log_refused) {
  std::string token;
  const CodeResult result = sessions->Exchange(code, WallClockMs(), &token, req.client);
  if (result != CodeResult::kAccepted) {
    log_refused("signin client=" + req.client + " refused: " + CodeRefusalText(result));
    // These two are the server's own failures and not the code's, hence 500 and not 401.
    if (result == CodeResult::kNoRandom || result == CodeResult::kNotRecorded) {
      return JsonError(500, CodeRefusalText(result));
    }
    if (result == CodeResult::kTooMany) return Busy(CodeRefusalText(result), 60);
    return JsonError(401, CodeRefusalText(result));
  }
  log("signin client=" + req.client + " " + SessionStore::SessionName(token));
  Json::Value data;
  data["token"] = token;
  data["role"] = "admin";
  data["expires_in"] = Json::Int64(sessions->session_lifetime_ms() / 1000);
  return JsonData(data);
}

// Formats milliseconds since the epoch as UTC, so 1500 gives "1970-01-01T00:00:01.500Z".
std::string IsoUtc(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  // Room for seven ints of up to 11 characters each, the seven separators and the final NUL: 77 +
  // 7 + 1 = 85.
  char text[96];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ms % 1000));
  return text;
}

// The id of a session named in a query "id=session:…" or a body {"id":"…"}.
std::string SessionIdOf(const HttpRequest& req) {
  // The method decides where the id is looked for, so one handler can serve both DELETE with a
  // query and POST with a body. Every failure gives "", which the caller answers with 400.
  if (req.method == "DELETE") {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!ParseUrlEncoded(req.query, &fields)) return "";
    for (const auto& field : fields) {
      // The first "id" wins; later ones are ignored.
      if (field.first == "id") return field.second;
    }
    return "";
  }
  Json::Value value;
  if (!ParseObjectBody(req.body, &value) || !value["id"].isString()) return "";
  return value["id"].asString();
}

}  // namespace

void AddSessionRoutes(std::shared_ptr<SessionStore> sessions,
                      std::function<void(const std::string&)> log, RouteTable* table,
                      std::function<void(const std::string&)> log_refused,
                      std::shared_ptr<AddressRateLimiter> attempts, PasswordSignIn passwords) {
  // Has to come before the handlers below, which capture their own copies of log_refused.
  if (!log_refused) log_refused = log;
  const auto authenticate = table->authenticate;
  // Shared by DELETE on the session path and by the POST form. A bearer token that is not in the
  // store is no error: the answer is still a success, with "ended" false and nothing logged.
  const auto end = [sessions, log](const HttpRequest& req) {
    const bool ended = sessions->End(BearerOf(req));
    if (ended) log("signout client=" + req.client + " " + req.principal.session);
    Json::Value data;
    data["ended"] = ended;
    return JsonData(data);
  };
  auto password_settings = std::make_shared<const PasswordSignIn>(std::move(passwords));
  // Password checks run apart from the workers, as many at once as the
  // checker takes, a few more waiting.
  auto password_calls = std::make_shared<LongCalls>(PasswordChecker::kMaxInFlight, 16);

  Route session;
  session.path = "/webapi/session";
  session.verbs = {"GET", "POST", "DELETE"};
  // The POST form is how a client without a token gets one; the others
  // authenticate here, as the engine would.
  session.needs_token = false;
  session.handler = [sessions, log, log_refused, attempts, authenticate, end,
                     password_settings, password_calls](const HttpRequest& req) {
    if (req.method == "POST") {
      // Taken before any work, since both the rate limit and a refused password's delay are
      // reckoned from it.
      const int64_t started_ms = SteadyClockMs();
      int retry_after = 0;
      bool everyone = false;
      // Comes before the body is parsed, so an attempt over the limit costs neither a parse nor a
      // password check.
      if (attempts && !attempts->Allow(req.client, started_ms, &retry_after, &everyone)) {
        log_refused("signin client=" + req.client + " refused: too many attempts" +
                    (everyone ? " from all addresses" : ""));
        HttpResponse slow = JsonError(
            429, std::string(everyone ? "too many sign-in attempts from all addresses"
                                      : "too many sign-in attempts from this address") +
                     "; try again in " + std::to_string(retry_after) + " s");
        slow.headers.emplace_back("Retry-After", std::to_string(retry_after));
        return slow;
      }
      SignInBody body = ParseSignInBody(req.body);
      if (!body.ok) {
        return JsonError(400,
                         "the body must be {\"code\":\"CODE\"}, the code of a sign-in address, "
                         "or {\"user\":\"NAME\",\"password\":\"PASSWORD\"}");
      }
      if (body.with_password) {
        // The helper's answer (and a refusal's delay) is waited for on a
        // thread of the password checks' own, never a worker's.
        auto held = std::make_shared<SignInBody>(std::move(body));
        // PasswordSignInAnswer reads only the client from the request, so only that is carried to
        // the other thread, and the raw body with its password is not copied along.
        HttpRequest who;
        who.client = req.client;
        HttpResponse later;
        later.later = password_calls->Later<HttpResponse>(
            [sessions, password_settings, who, held, started_ms, log, log_refused] {
              return PasswordSignInAnswer(sessions.get(), *password_settings, who, held.get(),
                                          started_ms, log, log_refused);
            });
        // An empty `later` means that the call was not taken on, and then no password check runs
        // for this request.
        if (!later.later) {
          log_refused("signin client=" + req.client + " refused: too many password checks at once");
          return Busy("too many password checks at once; try again in a moment", 1);
        }
        return later;
      }
      return CodeSignInAnswer(sessions.get(), req, body.code, log, log_refused);
    }
    // This route has needs_token off, so the principal is filled in here, on a copy; `end` needs
    // it for the session name in its log line.
    HttpRequest authed = req;
    const AuthResult auth = authenticate ? authenticate(req) : AuthResult();
    if (!auth.ok) return Refused(auth);
    authed.principal = auth.principal;
    if (req.method == "DELETE") return end(authed);
    Json::Value data;
    data["role"] = auth.principal.role;
    data["user"] = auth.principal.user.empty() ? Json::Value() : Json::Value(auth.principal.user);
    // The store's session names begin with "session:". A caller authenticated in another way has
    // no session lifetime, and gets null for expires_in.
    const bool is_session = auth.principal.session.compare(0, 8, "session:") == 0;
    data["expires_in"] = is_session ? Json::Value(Json::Int64(sessions->session_lifetime_ms() / 1000))
                                    : Json::Value();
    // For the sign-in command a page shows once its session has ended.
    data["root"] = ApplianceRoot();
    data["password_signin"] = password_settings->checker != nullptr;
    return JsonData(data);
  };

  Route session_end;
  session_end.path = "/webapi/session/end";
  session_end.verbs = {"POST"};
  session_end.handler = end;

  // The administrators' view of who is signed in, and a way to end one.
  const auto end_one = [sessions, log](const HttpRequest& req) {
    // The role is tested before the id is read, so a viewer learns nothing about which sessions
    // exist.
    if (req.principal.role != "admin") return JsonError(403, "only an administrator may end sessions");
    const std::string id = SessionIdOf(req);
    if (id.empty()) {
      return JsonError(400, req.method == "DELETE" ? "the query must be id=SESSION"
                                                   : "the body must be {\"id\":\"SESSION\"}");
    }
    if (!sessions->EndByName(id)) return JsonError(404, "no open session " + id);
    // A session opened with a code has no user, so its name stands in for who did it.
    log("session ended client=" + req.client + " by=" +
        (req.principal.user.empty() ? req.principal.session : req.principal.user) + " " + id);
    Json::Value data;
    data["ended"] = true;
    return JsonData(data);
  };
  Route list;
  list.path = "/webapi/sessions";
  list.verbs = {"GET", "DELETE"};
  list.handler = [sessions, end_one](const HttpRequest& req) {
    if (req.method == "DELETE") return end_one(req);
    if (req.principal.role != "admin") {
      return JsonError(403, "only an administrator may list sessions");
    }
    Json::Value data;
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json::Value& rows = data["sessions"] = Json::Value(Json::arrayValue);
    for (const SessionInfo& info : sessions->List()) {
      Json::Value row;
      row["id"] = info.name;
      row["user"] = info.user.empty() ? Json::Value() : Json::Value(info.user);
      row["role"] = info.role;
      row["client"] = info.client;
      row["started"] = IsoUtc(info.started_ms);
      row["last_used"] = IsoUtc(info.last_used_ms);
      // Marks the caller's own row, so that a client can tell which session is the one it is
      // using.
      row["current"] = info.name == req.principal.session;
      rows.append(row);
    }
    return JsonData(data);
  };
  Route list_end;
  list_end.path = "/webapi/sessions/end";
  list_end.verbs = {"POST"};
  list_end.handler = end_one;

  // In front of everything else, so that a page route for "/" never hides them.
  table->routes.insert(table->routes.begin(), std::move(list_end));
  // Each insert goes to the front, so the routes end up in the reverse of this order: session,
  // session/end, sessions, sessions/end.
  table->routes.insert(table->routes.begin(), std::move(list));
  table->routes.insert(table->routes.begin(), std::move(session_end));
  table->routes.insert(table->routes.begin(), std::move(session));
}

void ReviewPasswordSessions(SessionStore* sessions, const PasswordSignIn& passwords,
                            const std::function<void(const std::string&)>& log) {
  // List returns a copy, so the store's lock is not held while the checker blocks. A session may
  // therefore end in the meantime, which the return values of EndByName and SetRole show.
  for (const SessionInfo& info : sessions->List()) {
    // Sessions without a user came from a code; they have no groups or account to look up.
    if (info.user.empty()) continue;
    const UserRole role = RoleOfUser(info.user, passwords.groups);
    std::string reason;
    if (role != UserRole::kAdmin && role != UserRole::kViewer) {
      reason = "the user is in none of the server's groups any more";
    } else if (passwords.checker) {
      const PasswordAnswer account = passwords.checker->CheckAccount(info.user);
      // Only these two results end a session. A busy or unavailable checker leaves it open, so
      // trouble with the helper signs nobody out.
      if (account.result == PasswordResult::kAccount || account.result == PasswordResult::kDenied) {
        reason = "the account may not be used any more" +
                 (account.detail.empty() ? std::string() : ": " + account.detail);
      }
    }
    if (!reason.empty()) {
      if (sessions->EndByName(info.name)) {
        log("session ended user=" + info.user + " " + info.name + ": " + reason);
      }
      continue;
    }
    const std::string role_name = role == UserRole::kAdmin ? "admin" : "viewer";
    // info.role is the role from the copied list, so the log line can still name the old one after
    // SetRole has replaced it.
    if (role_name != info.role && sessions->SetRole(info.name, role_name)) {
      log("session role user=" + info.user + " " + info.name + " " + info.role + " -> " +
          role_name);
    }
  }
}

}  // namespace host
