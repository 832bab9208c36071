#include "session_routes.h"

#include <json/reader.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <utility>

#include "appliance_seam.h"
#include "dispatch.h"
#include "json_budget.h"

namespace host {
namespace {

HttpResponse JsonData(const Json::Value& data) {
  Json::Value answer;
  answer["success"] = true;
  answer["data"] = data;
  HttpResponse response;
  response.body = EncodeAnswer(answer) + "\n";
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

// The sign-in code of a body {"code":"CODE"}; false for any other body.
bool CodeOf(const std::string& body, std::string* code) {
  if (MalformedJsonText(body) != nullptr) return false;
  // Before anyone signs in: a body past the budget is not parsed at all.
  JsonBudget budget;
  std::string over;
  if (!budget.Charge(body, &over)) return false;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = 8;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors) ||
      !value.isObject() || !value["code"].isString()) {
    return false;
  }
  *code = value["code"].asString();
  return true;
}

HttpResponse Refused(const AuthResult& auth) {
  HttpResponse answer = JsonError(401, auth.detail);
  answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  return answer;
}

}  // namespace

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
  if (header.size() <= scheme || strncasecmp(header.c_str(), "bearer", scheme) != 0 ||
      header[scheme] != ' ') {
    return "";
  }
  const size_t token = header.find_first_not_of(' ', scheme);
  return token == std::string::npos ? "" : header.substr(token);
}

AuthResult AuthenticateSession(SessionStore* sessions, const std::string& bearer) {
  AuthResult result;
  if (bearer.empty()) return result;
  int64_t expires_in_ms = 0;
  const SessionResult checked = sessions->Check(bearer, WallClockMs(), &expires_in_ms);
  if (checked == SessionResult::kValid) {
    result.ok = true;
    result.principal.role = "admin";
    result.principal.session = SessionStore::SessionName(bearer);
  } else {
    result.detail = SessionRefusalText(checked);
  }
  return result;
}

int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AddSessionRoutes(std::shared_ptr<SessionStore> sessions,
                      std::function<void(const std::string&)> log, RouteTable* table,
                      std::function<void(const std::string&)> log_refused,
                      std::shared_ptr<AddressRateLimiter> attempts) {
  if (!log_refused) log_refused = log;
  const auto authenticate = table->authenticate;
  const auto end = [sessions, log](const HttpRequest& req) {
    const bool ended = sessions->End(BearerOf(req));
    if (ended) log("signout client=" + req.client + " " + req.principal.session);
    Json::Value data;
    data["ended"] = ended;
    return JsonData(data);
  };

  Route session;
  session.path = "/webapi/session";
  session.verbs = {"GET", "POST", "DELETE"};
  // The POST form is how a client without a token gets one; the others
  // authenticate here, as the engine would.
  session.needs_token = false;
  session.handler = [sessions, log, log_refused, attempts, authenticate,
                     end](const HttpRequest& req) {
    if (req.method == "POST") {
      int retry_after = 0;
      if (attempts && !attempts->Allow(req.client, SteadyClockMs(), &retry_after)) {
        log_refused("signin client=" + req.client + " refused: too many attempts");
        HttpResponse slow = JsonError(
            429, "too many sign-in attempts from this address; try again in " +
                     std::to_string(retry_after) + " s");
        slow.headers.emplace_back("Retry-After", std::to_string(retry_after));
        return slow;
      }
      std::string code, token;
      if (!CodeOf(req.body, &code)) {
        return JsonError(400, "the body must be {\"code\":\"CODE\"}, the code of a sign-in address");
      }
      const CodeResult result = sessions->Exchange(code, WallClockMs(), &token);
      if (result != CodeResult::kAccepted) {
        log_refused("signin client=" + req.client + " refused: " + CodeRefusalText(result));
        if (result == CodeResult::kNoRandom || result == CodeResult::kNotRecorded) {
          return JsonError(500, CodeRefusalText(result));
        }
        if (result == CodeResult::kTooMany) {
          HttpResponse busy = JsonError(503, CodeRefusalText(result));
          busy.headers.emplace_back("Retry-After", "60");
          return busy;
        }
        return JsonError(401, CodeRefusalText(result));
      }
      log("signin client=" + req.client + " " + SessionStore::SessionName(token));
      Json::Value data;
      data["token"] = token;
      data["role"] = "admin";
      data["expires_in"] = Json::Int64(sessions->session_lifetime_ms() / 1000);
      return JsonData(data);
    }
    HttpRequest authed = req;
    const AuthResult auth = authenticate ? authenticate(req) : AuthResult();
    if (!auth.ok) return Refused(auth);
    authed.principal = auth.principal;
    if (req.method == "DELETE") return end(authed);
    Json::Value data;
    data["role"] = auth.principal.role;
    const bool is_session = auth.principal.session.compare(0, 8, "session:") == 0;
    data["expires_in"] = is_session ? Json::Value(Json::Int64(sessions->session_lifetime_ms() / 1000))
                                    : Json::Value();
    // For the sign-in command a page shows once its session has ended.
    data["root"] = ApplianceRoot();
    return JsonData(data);
  };

  Route session_end;
  session_end.path = "/webapi/session/end";
  session_end.verbs = {"POST"};
  session_end.handler = end;

  // In front of everything else, so that a page route for "/" never hides them.
  table->routes.insert(table->routes.begin(), std::move(session_end));
  table->routes.insert(table->routes.begin(), std::move(session));
}

}  // namespace host
