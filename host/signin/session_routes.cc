#include "session_routes.h"

#include <json/reader.h>

#include <chrono>
#include <utility>

#include "dispatch.h"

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
  const std::string& header = req.Header("authorization");
  const std::string prefix = "Bearer ";
  if (header.compare(0, prefix.size(), prefix) != 0) return "";
  return header.substr(prefix.size());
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

void AddSessionRoutes(std::shared_ptr<SessionStore> sessions,
                      std::function<void(const std::string&)> log, RouteTable* table) {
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
  session.handler = [sessions, log, authenticate, end](const HttpRequest& req) {
    if (req.method == "POST") {
      std::string code, token;
      if (!CodeOf(req.body, &code)) {
        return JsonError(400, "the body must be {\"code\":\"CODE\"}, the code of a sign-in address");
      }
      const CodeResult result = sessions->Exchange(code, WallClockMs(), &token);
      if (result != CodeResult::kAccepted) {
        log("signin client=" + req.client + " refused: " + CodeRefusalText(result));
        if (result == CodeResult::kNoRandom) return JsonError(500, CodeRefusalText(result));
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
