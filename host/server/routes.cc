#include "routes.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>

#include "access_log.h"
#include "allocator.h"
#include "appliance_seam.h"
#include "call_pipeline.h"
#include "dispatch.h"
#include "failed_units_route.h"
#include "install_paths.h"
#include "json_strict.h"
#include "interface_guard.h"
#include "json_strict.h"
#include "live_routes.h"
#include "live_state.h"
#include "log_format.h"
#include "module_log.h"
#include "openapi_document.h"
#include "qiro_request.h"
#include "qiro_network.h"
#include "rate_limit.h"
#include "reach_proof.h"
#include "session_routes.h"
#include "static_files.h"
#include "web_request.h"

namespace host {
namespace {

HttpResponse Json(int status, const Json::Value& body) {
  HttpResponse response;
  response.status = status;
  response.body = EncodeAnswer(body) + "\n";
  return response;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// The pipeline of /webapi's calls with its observers: the activity record,
// the metrics, the audit and access lines.
struct ApiPipeline {
  ApiPipeline(const ModuleSet& modules, Metrics* metrics, LiveState* live)
      : calls(modules, Observers(metrics, live, &lines)) {}
  static std::vector<CallObserver*> Observers(Metrics* metrics, LiveState* live,
                                              AccessLines* lines) {
    std::vector<CallObserver*> observers;
    if (live != nullptr) observers.push_back(live->activity_recorder());
    if (metrics != nullptr) observers.push_back(metrics);
    observers.push_back(lines);
    return observers;
  }
  AccessLines lines;  // before calls, which borrows it
  const CallPipeline calls;
};

// A request or answer this large leaves enough freed memory behind to be
// worth a trim.
constexpr size_t kTrimAfterBytes = 256 * 1024;
// An answer this large has enough values to be worth freeing after it is
// sent rather than before.
constexpr size_t kRetireAfterBytes = 2048;
std::atomic<bool> g_large_request{false};

// Who asks a /webapi request.
Origin ApiOrigin(const HttpRequest& req) {
  Origin origin;
  origin.checked = true;
  origin.role = RoleOf(req.principal);
  origin.verb = req.method;
  origin.client = req.client;
  origin.user = req.principal.user;
  origin.path = req.path;
  return origin;
}

// /webapi: the request's form decoded into calls, each answered by the
// pipeline (which tells its observers, or holds what it would tell them in
// the origin's attempt), and the answers encoded.
WebAnswer AnswerApiCalls(const CallPipeline& pipeline, const HttpRequest& req,
                         const Origin& origin) {
  const std::string lang = LanguageFromAcceptHeader(req.Header("accept-language"));
  const std::string& type = req.Header("content-type");
  WebAnswer answer;
  if (req.method == "POST" && StartsWithNoCase(type, "application/json")) {
    answer = AnswerJsonBody(pipeline, req.body, lang, origin);
  } else {
    std::vector<std::pair<std::string, std::string>> fields;
    bool ok = ParseUrlEncoded(req.query, &fields);
    if (ok && req.method == "POST" && StartsWithNoCase(type, "application/x-www-form-urlencoded")) {
      ok = ParseUrlEncoded(req.body, &fields);
    }
    if (ok) {
      answer = AnswerFields(pipeline, fields, lang, origin);
    } else {
      answer.body =
          pipeline.Refuse(HostError(kBadRequest, "malformed %-escape in the query or form"), origin);
      answer.text = EncodeAnswer(answer.body);
      answer.http_status = kBadRequest;
    }
  }
  return answer;
}

HttpResponse ApiResponse(WebAnswer answer, const HttpRequest& req) {
  HttpResponse response;
  response.status = answer.http_status;
  response.body = std::move(answer.text);
  response.body += '\n';
  if (!answer.allow.empty()) response.headers.emplace_back("Allow", answer.allow);
  // A large answer's values (a listing's thousands) are freed after the
  // answer is handed to its connection, so that the client does not wait
  // for their teardown.
  if (response.body.size() >= kRetireAfterBytes && response.body.size() <= kTrimAfterBytes) {
    response.retired = std::make_shared<const Json::Value>(std::move(answer.body));
  }
  // A large answer's values are freed by now; hand the memory back to the
  // system rather than keep it for the next one (each arena keeps freed
  // memory otherwise).
  if (response.body.size() + req.body.size() > kTrimAfterBytes) {
    ReturnFreedMemory();
    g_large_request.store(true, std::memory_order_relaxed);
  }
  return response;
}

HttpResponse AnswerApi(const CallPipeline& pipeline, const HttpRequest& req) {
  return ApiResponse(AnswerApiCalls(pipeline, req, ApiOrigin(req)), req);
}

// /webapi tried on the I/O thread: the request answered as AnswerApi
// answers it, but in the libraries' no-wait mode, and given up (false, with
// nothing told to anyone) when a call would have waited, a call is no plain
// read, a line would be logged, or the answer is large enough for the
// memory trim that follows such an answer; the request then goes to a
// worker as ever.
bool TryApiInline(const CallPipeline& pipeline, const HttpRequest& req, HttpResponse* out) {
  if (req.method != "GET" && req.method != "POST") return false;
  InlineAttempt attempt;
  Origin origin = ApiOrigin(req);
  origin.attempt = &attempt;
  WebAnswer answer;
  {
    const QiroNoWaitScope no_wait;
    // A module's syslog lines are taken, not written: writing may wait.
    const ModuleLogCapture lines;
    answer = AnswerApiCalls(pipeline, req, origin);
    if (attempt.given_up || no_wait.Refused() || !lines.Lines().empty()) return false;
  }
  if (answer.text.size() + 1 + req.body.size() > kTrimAfterBytes) return false;
  // It stands: the observers are told now, as the worker's call tells them.
  pipeline.TellHeld(origin, attempt);
  *out = ApiResponse(std::move(answer), req);
  return true;
}

// `answer` made on a thread of `long_calls` (with its own copy of the
// request, which the connection may drop first at a server stop); the
// route's answer is its completion, or 503 when too many wait already.
HttpResponse AnswerLater(LongCalls& long_calls, const HttpRequest& req,
                         std::function<HttpResponse(const HttpRequest&)> answer) {
  auto copy = std::make_shared<const HttpRequest>(req);
  HttpResponse response;
  response.later = long_calls.Later<HttpResponse>(
      [copy, answer = std::move(answer)] { return answer(*copy); });
  if (!response.later) {
    response = JsonError(503, "too many controls under way; try again later");
    response.headers.emplace_back("Retry-After", "5");
  }
  return response;
}

using GuardStep = Json::Value (InterfaceGuard::*)(const std::string&, const std::string&);

// One of the guarded change's requests; only an admin may change the interface.
HttpResponse AnswerInterfaceChange(InterfaceGuard& guard, GuardStep step, LiveState* live,
                                   const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  Json::Value answer;
  if (req.principal.role == "admin") {
    answer = (guard.*step)(req.body, req.client);
  } else {
    answer = HostError(403, "only an admin may change the interface");
    if (live != nullptr) {
      live->RecordHostRequest(req.client, RoleOf(req.principal),
                              req.path.substr(strlen("/webapi/")), req.body, answer);
    }
  }
  LogAccess(req, nullptr, AnswerCode(answer), MsSince(started));
  return Json(HttpStatusOf(answer), answer);
}

// The guarded change's requests with the proof that a client still reaches
// the server: a change marks the connections accepted until it took effect
// and ends its own; a keep is taken only from a client that reached the
// server on a newer one.
HttpResponse AnswerGuarded(InterfaceGuard& guard, GuardStep step, ReachProof& reach,
                           LiveState* live, const HttpRequest& req) {
  PendingInterfaceChange pending;
  if (step == &InterfaceGuard::Keep && req.principal.role == "admin" && guard.Pending(&pending) &&
      !reach.Proven(pending.change_id, req)) {
    const Json::Value answer = HostError(
        409, "no request from " + req.client +
                 " has reached the server on a new connection since the change; keep it "
                 "after GET /webapi/interface-change/probe answers new_connection true");
    if (live != nullptr) {
      live->RecordHostRequest(req.client, RoleOf(req.principal),
                              req.path.substr(strlen("/webapi/")), req.body, answer);
    }
    LogAccess(req, nullptr, AnswerCode(answer), 0.0);
    return Json(HttpStatusOf(answer), answer);
  }
  HttpResponse response = AnswerInterfaceChange(guard, step, live, req);
  if (step == &InterfaceGuard::Change && response.status == 200) {
    Json::Value answer;
    if (qiro::ParseJsonStrict(response.body, &answer) && answer["data"]["change_id"].isString()) {
      reach.Applied(answer["data"]["change_id"].asString());
    }
    // The client's next request, its probe, must not come on this connection.
    response.close = true;
  }
  return response;
}

// GET /webapi/interface-change/probe: whether this request came on a
// connection accepted after the waiting change took effect. Its connection
// ends with the answer, so that the next probe comes on a new one.
HttpResponse AnswerProbe(InterfaceGuard& guard, ReachProof& reach, const HttpRequest& req) {
  PendingInterfaceChange pending;
  Json::Value data;
  if (guard.Pending(&pending)) {
    data["change_id"] = pending.change_id;
    data["new_connection"] = reach.Witness(pending.change_id, req);
  } else {
    data["change_id"] = Json::nullValue;
    data["new_connection"] = Json::nullValue;
  }
  Json::Value answer;
  answer["success"] = true;
  answer["data"] = data;
  LogAccess(req, nullptr, AnswerCode(answer), 0.0);
  HttpResponse response = Json(200, answer);
  response.close = true;
  return response;
}

HttpResponse AnswerInterfaces(const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  Json::Value answer;
  Json::Value list(Json::arrayValue);
  const QiroRequestScope scope("");
  if (qiro::network::EnumInterfacesStatus(list) != 0) {
    answer["success"] = true;
    answer["data"]["interfaces"] = list;
  } else {
    answer = HostError(kModuleFailed, "the interfaces cannot be listed");
  }
  LogAccess(req, nullptr, AnswerCode(answer), MsSince(started));
  return Json(HttpStatusOf(answer), answer);
}

}  // namespace

// A method that changes state answers no other verb than POST. A JSON body
// that names such a method is decoded here once more, which costs a small
// body's parse, to leave the request's own way through web_request.h as it
// is; one that cannot name one (a listing) is only looked through.
bool HoldsLongCall(const CallPipeline& pipeline, const HttpRequest& req) {
  if (req.method != "POST") return false;
  const std::string& type = req.Header("content-type");
  ApiCall call;
  Json::Value error;
  if (StartsWithNoCase(type, "application/json")) {
    Json::Value request;
    if (!pipeline.MayNameLongMethod(req.body) || MalformedJsonText(req.body) != nullptr ||
        !qiro::ParseJsonStrict(req.body, &request)) {
      return false;
    }
    if (request.isObject()) {
      return DecodeJsonCall(request, &call, &error) && pipeline.MayWaitLong(call);
    }
    if (!request.isArray()) return false;
    for (const Json::Value& object : request) {
      ApiCall one;
      if (DecodeJsonCall(object, &one, &error) && pipeline.MayWaitLong(one)) return true;
    }
    return false;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  if (!ParseUrlEncoded(req.query, &fields)) return false;
  if (StartsWithNoCase(type, "application/x-www-form-urlencoded") &&
      !ParseUrlEncoded(req.body, &fields)) {
    return false;
  }
  return DecodeFields(fields, &call, &error) && pipeline.MayWaitLong(call);
}

bool TakeLargeRequestNote() { return g_large_request.exchange(false, std::memory_order_relaxed); }

std::string DefaultWebDir() { return InstallPrefix() + "/share/qiro-webapi/web"; }

std::string LanguageFromAcceptHeader(const std::string& header) {
  struct Tag {
    std::string lang;
    double q;
    size_t order;
  };
  if (header.empty()) return "";  // most scripts send none
  std::vector<Tag> tags;
  std::stringstream items(header);
  std::string item;
  while (std::getline(items, item, ',') && tags.size() < 32) {
    std::string lang = item.substr(0, item.find(';'));
    lang.erase(0, lang.find_first_not_of(" \t"));
    lang.erase(lang.find_last_not_of(" \t") + 1);
    double q = 1.0;
    const std::string::size_type qpos = item.find(";q=");
    if (qpos != std::string::npos) q = atof(item.c_str() + qpos + 3);
    // Tags are case-insensitive; texts are named by the lower-case primary
    // subtag and the region as written.
    const std::string::size_type dash = lang.find('-');
    for (size_t i = 0; i < lang.size() && i < dash; ++i) {
      lang[i] = static_cast<char>(tolower(static_cast<unsigned char>(lang[i])));
    }
    if (q > 0) tags.push_back(Tag{lang, q, tags.size()});
  }
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.q > b.q; });
  // The libraries are asked within a request of their own, as every call is.
  const QiroRequestScope scope("");
  for (const Tag& tag : tags) {
    if (HasTextsFor(tag.lang)) return tag.lang;
    const std::string primary = tag.lang.substr(0, tag.lang.find('-'));
    if (primary != tag.lang && HasTextsFor(primary)) return primary;
  }
  return "";
}

RouteTable BuildRoutes(const ModuleSet& modules, const std::string& token,
                       const std::string& web_dir, InterfaceGuard* guard,
                       Metrics* metrics, LiveState* live,
                       std::shared_ptr<SessionStore> sessions, PasswordSignIn passwords,
                       std::shared_ptr<ReachProof> reach) {
  if (!sessions) sessions = std::make_shared<SessionStore>(token);
  if (!reach) reach = std::make_shared<ReachProof>();
  RouteTable table;
  table.authenticate = [token, live, sessions](const HttpRequest& req) {
    const std::string bearer = BearerOf(req);
    AuthResult result = AuthenticateBearer(token, live, bearer);
    if (result.ok) return result;
    // The page's sessions, from sign-in codes.
    return AuthenticateSession(sessions.get(), bearer);
  };
  // Every answer by its status, refusals before any route included.
  if (metrics != nullptr) table.on_sent = [metrics](int status) { metrics->RecordHttpStatus(status); };
  table.on_refused = [](const HttpRequest& req, const HttpResponse& answer) {
    if (req.path == "/webapi" || req.path.compare(0, 8, "/webapi/") == 0 ||
        req.path == "/host/interfaces" || req.path == "/metrics") {
      const std::string line = AccessLine(req, nullptr, std::to_string(answer.status), 0.0);
      if (req.principal.role.empty()) {
        LogRefusedLine(line);
      } else {
        LogLine(line);
      }
    }
  };

  AddSessionRoutes(
      sessions, [](const std::string& line) { LogLine(NowText() + line); }, &table,
      [](const std::string& line) { LogRefusedLine(NowText() + line); },
      std::make_shared<AddressRateLimiter>(kSigninAttemptsPerSecond, kSigninAttemptBurst,
                                           kSigninAttemptsInAllPerSecond,
                                           kSigninAttemptBurstInAll),
      std::move(passwords));

  Route api;
  api.path = "/webapi";
  // HEAD is taken only so that the API method's own 405 names its verbs
  // (POST alone for one that changes state); it never runs a method.
  api.verbs = {"GET", "POST", "HEAD"};
  api.allow = "GET, POST";
  auto pipeline = std::make_shared<const ApiPipeline>(modules, metrics, live);
  // A call that may wait long (a control, a set) is answered on threads of
  // its own, so that the worker pool only ever runs short work; its
  // observers are told as it completes there.
  auto long_calls = std::make_shared<LongCalls>();
  api.handler = [pipeline, long_calls](const HttpRequest& req) {
    if (!HoldsLongCall(pipeline->calls, req)) return AnswerApi(pipeline->calls, req);
    return AnswerLater(*long_calls, req, [pipeline](const HttpRequest& copy) {
      return AnswerApi(pipeline->calls, copy);
    });
  };
  // A plain read is answered on the I/O thread when nothing of it waits.
  api.try_inline = [pipeline](const HttpRequest& req, HttpResponse* out) {
    return TryApiInline(pipeline->calls, req, out);
  };
  table.routes.push_back(std::move(api));
  if (live != nullptr) AddLiveRoutes(*live, &table);

  // The API's description, read once at start: a request costs no file access.
  auto openapi =
      std::make_shared<const OpenApiDocument>(LoadOpenApiDocument(DefaultOpenApiFile()));
  if (!openapi->ok) {
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), openapi->error.c_str());
  }
  Route description;
  description.path = "/webapi/openapi.json";
  description.verbs = {"GET", "HEAD"};
  description.handler = [openapi](const HttpRequest&) {
    if (!openapi->ok) return JsonError(404, openapi->error);
    HttpResponse answer;
    answer.body = openapi->body;
    return answer;
  };
  table.routes.push_back(std::move(description));

  if (metrics != nullptr) {
    Route scrape;
    scrape.path = "/metrics";
    scrape.verbs = {"GET"};
    scrape.handler = [metrics](const HttpRequest&) {
      HttpResponse response;
      response.content_type = kMetricsContentType;
      response.headers.emplace_back("Cache-Control", "no-store");
      response.body = metrics->Render();
      return response;
    };
    table.routes.push_back(std::move(scrape));
  }

  Route interfaces;
  interfaces.path = "/host/interfaces";
  interfaces.verbs = {"GET"};
  interfaces.handler = AnswerInterfaces;
  table.routes.push_back(std::move(interfaces));
  AddFailedUnitsRoute(&table);

  const std::pair<const char*, GuardStep> kGuardRoutes[] = {
      {"/webapi/interface-change", &InterfaceGuard::Change},
      {"/webapi/interface-change/keep", &InterfaceGuard::Keep},
      {"/webapi/interface-change/revert", &InterfaceGuard::Revert}};
  for (const auto& entry : kGuardRoutes) {
    if (guard == nullptr) break;
    Route route;
    route.path = entry.first;
    const GuardStep step = entry.second;
    // The change itself also answers GET: the change waiting, for any role,
    // so that a page opened or reloaded within the window can offer Keep.
    const bool readable = step == &InterfaceGuard::Change;
    route.verbs = readable ? std::vector<std::string>{"GET", "POST"}
                           : std::vector<std::string>{"POST"};
    route.handler = [guard, step, live, readable, long_calls, reach](const HttpRequest& req) {
      if (readable && req.method == "GET") {
        const Json::Value answer = guard->PendingAnswer();
        LogAccess(req, nullptr, AnswerCode(answer), 0.0);
        return Json(HttpStatusOf(answer), answer);
      }
      // A change applies the firewall, which may wait long.
      return AnswerLater(*long_calls, req, [guard, step, live, reach](const HttpRequest& copy) {
        return AnswerGuarded(*guard, step, *reach, live, copy);
      });
    };
    table.routes.push_back(std::move(route));
  }
  if (guard != nullptr) {
    Route probe;
    probe.path = "/webapi/interface-change/probe";
    probe.verbs = {"GET"};
    probe.handler = [guard, reach](const HttpRequest& req) {
      return AnswerProbe(*guard, *reach, req);
    };
    table.routes.push_back(std::move(probe));
  }

  if (!web_dir.empty()) {
    auto files = std::make_shared<StaticFiles>(web_dir);
    Route page;
    page.path = "/";
    page.prefix = true;
    page.verbs = {"GET", "HEAD"};
    page.needs_token = false;
    page.handler = [files](const HttpRequest& req) { return files->Answer(req); };
    table.routes.push_back(std::move(page));
  }
  if (live != nullptr) EndStreamsWithTheirSession(*live, &table);
  AddAccessLines(&table);
  return table;
}

}  // namespace host
