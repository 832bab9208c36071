/*
 * Tells whose token a bearer is and puts the live routes into the route table. Two of the routes
 * pass the request's stream sink on to the LiveState, for pushed events and for a service's log
 * lines, while the activity route answers at once with JSON. EndStreamsWithTheirSession then
 * replaces the stream handlers already in the table with wrapped ones, so it has to run after the
 * routes are added.
 */
#include "live_routes.h"

#include "dispatch.h"
#include "token.h"
#include "web_request.h"

namespace host {

AuthResult AuthenticateBearer(const std::string& admin_token, const LiveState* live,
                              const std::string& bearer) {
  // The server's tokens may have been read again since the table was made.
  bool admin = false, viewer = false;
  if (live != nullptr) {
    live->Identify(admin_token, bearer, &admin, &viewer);
  } else {
    // Without a LiveState there is no viewer token to compare, so a bearer is the administrator's
    // or nobody's.
    admin = TokenMatches(admin_token, bearer);
  }
  AuthResult result;
  if (admin || viewer) {
    result.ok = true;
    result.principal.role = admin ? "admin" : "viewer";
    result.principal.session = admin ? "token-file" : "viewer-token-file";
    result.principal.user = "token";
  }
  return result;
}

Role RoleOf(const Principal& principal) {
  return principal.role == "admin" ? Role::kAdmin : Role::kViewer;
}

void AddLiveRoutes(LiveState& live, RouteTable* table) {
  Route events;
  events.path = "/webapi/events";
  events.verbs = {"GET"};
  events.stream = [&live](const HttpRequest& req, std::shared_ptr<StreamSink> sink) {
    live.streams().Open(req.Header("last-event-id"), std::move(sink), req.principal.session,
                        req.client);
  };
  table->routes.push_back(std::move(events));
  table->admit_stream = [&live](const HttpRequest& req) { return live.streams().Admit(req.client); };

  // A service's new log lines, pushed while a page follows them.
  Route log;
  log.path = "/webapi/service-log";
  log.verbs = {"GET"};
  log.stream = [&live](const HttpRequest& req, std::shared_ptr<StreamSink> sink) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string service;
    if (ParseUrlEncoded(req.query, &fields)) {
      for (const auto& field : fields) {
        // When service_id is repeated the last one wins; a malformed query leaves the service
        // empty.
        if (field.first == "service_id") service = field.second;
      }
    }
    live.log_followers().Open(service, std::move(sink), req.client);
  };
  table->routes.push_back(std::move(log));

  Route activity;
  activity.path = "/webapi/activity";
  activity.verbs = {"GET"};
  activity.handler = [&live](const HttpRequest& req) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string limit;
    Json::Value answer;
    if (!ParseUrlEncoded(req.query, &fields)) {
      answer = HostError(kBadRequest, "malformed %-escape in the query");
    } else {
      std::string kind;
      for (const auto& field : fields) {
        // An empty value becomes "-", which ActivityAnswer refuses with 400; left as "", "limit="
        // would pass for a query without a limit and get the default of 100.
        if (field.first == "limit") limit = field.second.empty() ? "-" : field.second;
        if (field.first == "kind") kind = field.second.empty() ? "-" : field.second;
      }
      answer = live.ActivityAnswer(limit, kind);
    }
    HttpResponse response;
    response.status = HttpStatusOf(answer);
    response.body = EncodeAnswer(answer) + "\n";
    return response;
  };
  table->routes.push_back(std::move(activity));
}

void EndStreamsWithTheirSession(LiveState& live, RouteTable* table) {
  for (Route& route : table->routes) {
    if (!route.stream) continue;
    // The old handler is moved into the closure before the assignment replaces it. A second call
    // would wrap the wrapper, and each stream would be tracked twice.
    route.stream = [&live, inner = std::move(route.stream)](const HttpRequest& req,
                                                            std::shared_ptr<StreamSink> sink) {
      // Track gets its own shared pointer, since the sink is still needed below; when it refuses,
      // the inner handler never runs.
      if (!live.session_streams().Track(req.principal.session, sink)) {
        sink->Close();
        return;
      }
      inner(req, std::move(sink));
    };
  }
}

}  // namespace host
