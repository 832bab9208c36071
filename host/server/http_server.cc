#include "http_server.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "appliance_seam.h"
#include "activity_log.h"
#include "dispatch.h"
#include "http_engine.h"
#include "install_paths.h"
#include "listen_address.h"
#include "interface_guard.h"
#include "json_text.h"
#include "log_writer.h"
#include "live_routes.h"
#include "live_state.h"
#include "log_format.h"
#include "mutex.h"
#include "openapi_document.h"
#include "qiro_network.h"
#include "qiro_request.h"
#include "qlib_supervision.h"
#include "rate_limit.h"
#include "session_routes.h"
#include "static_files.h"
#include "token.h"
#include "web_request.h"

namespace host {
namespace {

qiro::Mutex g_log_mutex;
// Set while Serve runs: lines then go through its writer thread.
std::atomic<LogWriter*> g_log_writer{nullptr};

// Installs `writer` for LogLine for its lifetime; declared before whatever
// may log, so that it outlives every thread that does.
class ScopedLogWriter {
 public:
  ScopedLogWriter() : writer_(stderr) { g_log_writer.store(&writer_); }
  ~ScopedLogWriter() { g_log_writer.store(nullptr); }
  LogWriter& writer() { return writer_; }

 private:
  LogWriter writer_;
};

// Log lines carry the same UTC time, to the millisecond, as activity entries,
// or under the journal, which stamps them itself, their priority.
std::string NowText(int priority = LOG_INFO) { return LinePrefix(priority); }

// A text from the request as it may appear in a log line: JSON-quoted, so
// that no request can forge or split a line.
std::string Quoted(const std::string& text) { return JsonQuoted(text); }

void LogLine(const std::string& line) {
  if (LogWriter* writer = g_log_writer.load()) return writer->Write(line);
  qiro::MutexLock lock(&g_log_mutex);
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

// Lines about refused unauthenticated requests: anyone can send those as
// fast as the network goes, so past a few a second they are counted into
// one summary line instead of written each.
constexpr int kRefusedLinesPerInterval = 20;
constexpr int64_t kRefusedLinesIntervalMs = 1000;
LogLineLimiter g_refused_lines(kRefusedLinesPerInterval, kRefusedLinesIntervalMs);

void LogRefusedLine(const std::string& line) {
  std::string summary;
  const bool take = g_refused_lines.Take(SteadyClockMs(), &summary);
  if (!summary.empty()) LogLine(NowText(LOG_NOTICE) + summary);
  if (take) LogLine(line);
}

// The summary of an interval that has ended; at stop, of the one under way.
void FlushRefusedLines(bool at_stop = false) {
  const std::string summary =
      g_refused_lines.Flush(SteadyClockMs() + (at_stop ? kRefusedLinesIntervalMs : 0));
  if (!summary.empty()) LogLine(NowText(LOG_NOTICE) + summary);
}

std::string AnswerCode(const Json::Value& answer) {
  if (answer["success"].isBool() && answer["success"].asBool()) return "ok";
  const Json::Value& code = answer["error"]["code"];
  return code.isInt() ? std::to_string(code.asInt()) : "?";
}

double MsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

// One access line; the path is the decoded path alone, so that neither a
// token (a header) nor a sign-in code (the body) can reach the log.
std::string AccessLine(const HttpRequest& req, const ApiCall* call, const std::string& code,
                       double ms) {
  // Built by appending: a line per request, and a stream's locale machinery
  // was a measurable part of a small request.
  char duration[32];
  snprintf(duration, sizeof(duration), "%.1f", ms);
  std::string line = NowText();
  line.reserve(160 + req.path.size());
  line += "access client=";
  line += req.client;
  line += " api=";
  line += call != nullptr ? Quoted(call->api) : "-";
  line += " method=";
  line += call != nullptr ? Quoted(call->method) : "-";
  line += " version=";
  line += call != nullptr ? std::to_string(call->version) : "-";
  line += " code=";
  line += code;
  line += " ms=";
  line += duration;
  line += " path=";
  line += Quoted(req.path);
  return line;
}

void LogAccess(const HttpRequest& req, const ApiCall* call, const std::string& code, double ms) {
  LogLine(AccessLine(req, call, code, ms));
}

// The code of an access line for a route's answer: the JSON answer's own,
// else "ok" or the HTTP status.
std::string ResponseCode(const HttpResponse& response) {
  if (response.status >= 200 && response.status < 300) return "ok";
  return std::to_string(response.status);
}

// Routes whose handlers write their own access lines (one per API call).
bool LogsItsOwnAccess(const std::string& path) {
  return path == "/webapi" || path == "/host/interfaces" ||
         path.compare(0, strlen("/webapi/interface-change"), "/webapi/interface-change") == 0;
}

// Every other route gets one access line per request: a handler's when it
// has answered, a stream's when it has opened.
void AddAccessLines(RouteTable* table) {
  for (Route& route : table->routes) {
    if (LogsItsOwnAccess(route.path)) continue;
    if (route.handler) {
      route.handler = [inner = std::move(route.handler)](const HttpRequest& req) {
        const auto started = std::chrono::steady_clock::now();
        HttpResponse response = inner(req);
        LogAccess(req, nullptr, ResponseCode(response), MsSince(started));
        return response;
      };
    }
    if (route.stream) {
      route.stream = [inner = std::move(route.stream)](const HttpRequest& req,
                                                       std::shared_ptr<StreamSink> sink) {
        const auto started = std::chrono::steady_clock::now();
        inner(req, std::move(sink));
        LogAccess(req, nullptr, "ok", MsSince(started));
      };
    }
  }
}

// Which services a control request named, with which actions, and which
// display names its answer lists as failed.
void LogAudit(const ApiCall& call, const Json::Value& answer) {
  if (call.api != "QIRO.Core.Service" || call.method != "control") return;
  Json::Value services(Json::arrayValue), actions(Json::arrayValue);
  const auto it = call.params.find("service");
  if (it != call.params.end() && it->second.isArray()) {
    for (const Json::Value& entry : it->second) {
      const bool object = entry.isObject();
      services.append(object && entry["service_id"].isString() ? entry["service_id"]
                                                                : Json::Value());
      actions.append(object && entry["action"].isString() ? entry["action"] : Json::Value());
    }
  }
  Json::Value failed;
  if (answer["success"].isBool() && !answer["success"].asBool() && answer["error"].isObject() &&
      answer["error"]["detail"].isObject()) {
    failed = answer["error"]["detail"];
  }
  LogLine(NowText(LOG_NOTICE) + "audit control services=" + EncodeAnswer(services) +
          " actions=" + EncodeAnswer(actions) + " failed=" + EncodeAnswer(failed) +
          " code=" + AnswerCode(answer));
}

HttpResponse Json(int status, const Json::Value& body) {
  HttpResponse response;
  response.status = status;
  response.body = EncodeAnswer(body) + "\n";
  return response;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// The logs and metrics of a call answered, then its answer.
void RecordCalls(const HttpRequest& req, Metrics* metrics,
                 const std::vector<std::pair<ApiCall, Json::Value>>& calls, double ms) {
  for (const auto& call : calls) {
    if (metrics != nullptr) metrics->RecordCall(call.first, call.second, ms / 1000.0);
    LogAudit(call.first, call.second);
    LogAccess(req, call.first.api.empty() ? nullptr : &call.first, AnswerCode(call.second), ms);
  }
}

// With `live` the calls are also recorded; either way they are checked by
// role and verb.
HttpResponse AnswerApi(const ModuleSet& modules, LiveState* live, Metrics* metrics,
                       const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  const Role role = RoleOf(req.principal);
  const std::string lang = LanguageFromAcceptHeader(req.Header("accept-language"));
  const std::string& type = req.Header("content-type");
  WebAnswer answer;
  Caller caller;
  caller.role = role;
  caller.verb = req.method;
  if (req.method == "POST" && StartsWithNoCase(type, "application/json")) {
    answer = live != nullptr
                 ? live->AnswerWebApi(req.method, true, req.body, {}, lang, req.client, role)
                 : AnswerJsonBody(modules, req.body, lang, &caller);
  } else {
    std::vector<std::pair<std::string, std::string>> fields;
    bool ok = ParseUrlEncoded(req.query, &fields);
    if (ok && req.method == "POST" && StartsWithNoCase(type, "application/x-www-form-urlencoded")) {
      ok = ParseUrlEncoded(req.body, &fields);
    }
    if (ok) {
      answer = live != nullptr
                   ? live->AnswerWebApi(req.method, false, "", fields, lang, req.client, role)
                   : AnswerFields(modules, fields, lang, &caller);
    } else {
      answer.body = HostError(kBadRequest, "malformed %-escape in the query or form");
      answer.http_status = kBadRequest;
      answer.calls.emplace_back(ApiCall(), answer.body);
    }
  }
  HttpResponse response = Json(answer.http_status, answer.body);
  if (!answer.allow.empty()) response.headers.emplace_back("Allow", answer.allow);
  RecordCalls(req, metrics, answer.calls, MsSince(started));
  return response;
}

// Every guarded interface change, keep and revert, as the control requests
// are: one audit line each.
void LogInterfaceAudit(const Json::Value& record) {
  std::string line = NowText(LOG_NOTICE) + "audit interface action=" + record["action"].asString() +
                     " change_id=" + Quoted(record["change_id"].asString()) +
                     " previous=" + Quoted(record["previous"].asString()) +
                     " interface=" + Quoted(record["interface"].asString());
  if (record.isMember("reason")) line += " reason=" + record["reason"].asString();
  if (record.isMember("client")) line += " client=" + record["client"].asString();
  line += " outcome=" + record["outcome"].asString() +
          " code=" + (record["code"].isInt() ? std::to_string(record["code"].asInt()) : "-");
  LogLine(line);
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

HttpResponse AnswerInterfaces(const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  Json::Value answer;
  Json::Value list(Json::arrayValue);
  if (qiro::network::EnumInterfacesStatus(list) != 0) {
    answer["success"] = true;
    answer["data"]["interfaces"] = list;
  } else {
    answer = HostError(kModuleFailed, "the interfaces cannot be listed");
  }
  LogAccess(req, nullptr, AnswerCode(answer), MsSince(started));
  return Json(HttpStatusOf(answer), answer);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes SIGINT and SIGTERM on its own thread and stops the engine, once
// there is one; a signal that comes first is kept until then.
class StopSignalWaiter {
 public:
  StopSignalWaiter() : thread_([this] { Wait(); }) {}
  ~StopSignalWaiter() {
    {
      qiro::MutexLock lock(&mu_);
      done_ = true;
    }
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  // Stops `engine` now if a signal came already, else when one comes.
  void Attach(HttpEngine* engine) {
    qiro::MutexLock lock(&mu_);
    engine_ = engine;
    if (signalled_) engine_->Stop();
  }
  void Detach() {
    qiro::MutexLock lock(&mu_);
    engine_ = nullptr;
  }

 private:
  void Wait() {
    const sigset_t set = StopSignals();
    int received = 0;
    sigwait(&set, &received);
    qiro::MutexLock lock(&mu_);
    signalled_ = !done_;
    if (engine_ != nullptr && signalled_) engine_->Stop();
  }

  qiro::Mutex mu_;
  HttpEngine* engine_ GUARDED_BY(mu_) = nullptr;
  bool signalled_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Runs `tick` once a second on a thread of its own until destroyed: the
// server's chores that no request starts (sessions that expire, the
// summary of refused requests' lines).
class Housekeeper {
 public:
  explicit Housekeeper(std::function<void()> tick)
      : tick_(std::move(tick)), wake_(&mu_), thread_([this] { Run(); }) {}
  ~Housekeeper() {
    {
      qiro::MutexLock lock(&mu_);
      stopping_ = true;
      wake_.SignalAll();
    }
    thread_.join();
  }

 private:
  // The analysis cannot tell that wake_ waits on mu_ (it was made with it).
  bool WaitASecond() NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    qiro::MutexLock lock(&mu_);
    while (!stopping_ && wake_.WaitUntil(deadline)) {
    }
    return !stopping_;
  }
  void Run() {
    while (WaitASecond()) tick_();
  }

  const std::function<void()> tick_;
  qiro::Mutex mu_;
  qiro::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

std::string DefaultWebDir() { return InstallPrefix() + "/share/qiro-webapi/web"; }

std::string LanguageFromAcceptHeader(const std::string& header) {
  struct Tag {
    std::string lang;
    double q;
    size_t order;
  };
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
                       std::shared_ptr<SessionStore> sessions) {
  if (!sessions) sessions = std::make_shared<SessionStore>(token);
  RouteTable table;
  table.authenticate = [token, live, sessions](const HttpRequest& req) {
    const std::string bearer = BearerOf(req);
    AuthResult result = AuthenticateBearer(token, live, bearer);
    if (result.ok) return result;
    // The page's sessions, from sign-in codes.
    return AuthenticateSession(sessions.get(), bearer);
  };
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
      std::make_shared<AddressRateLimiter>(kSigninAttemptsPerSecond, kSigninAttemptBurst));

  Route api;
  api.path = "/webapi";
  // HEAD is taken only so that the API method's own 405 names its verbs
  // (POST alone for one that changes state); it never runs a method.
  api.verbs = {"GET", "POST", "HEAD"};
  api.allow = "GET, POST";
  api.handler = [&modules, live, metrics](const HttpRequest& req) {
    return AnswerApi(modules, live, metrics, req);
  };
  table.routes.push_back(std::move(api));
  if (live != nullptr) AddLiveRoutes(*live, &table);

  // The API's description, read once at start: a request costs no file access.
  auto openapi =
      std::make_shared<const OpenApiDocument>(LoadOpenApiDocument(DefaultOpenApiFile()));
  if (!openapi->ok)
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), openapi->error.c_str());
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

  const std::pair<const char*, GuardStep> kGuardRoutes[] = {
      {"/webapi/interface-change", &InterfaceGuard::Change},
      {"/webapi/interface-change/keep", &InterfaceGuard::Keep},
      {"/webapi/interface-change/revert", &InterfaceGuard::Revert}};
  for (const auto& entry : kGuardRoutes) {
    if (guard == nullptr) break;
    Route route;
    route.path = entry.first;
    route.verbs = {"POST"};
    const GuardStep step = entry.second;
    route.handler = [guard, step, live](const HttpRequest& req) {
      return AnswerInterfaceChange(*guard, step, live, req);
    };
    table.routes.push_back(std::move(route));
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
  AddAccessLines(&table);
  return table;
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Serve(const ModuleSet& modules, const ServeOptions& options) {
  BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  StopSignalWaiter waiter;
  ScopedLogWriter log;

  std::string host_name;
  int port = 0;
  if (!ParseListen(options.listen, &host_name, &port)) {
    fprintf(stderr, "%sqiro-webapi: --listen must be ADDR:PORT, not %s\n", StderrMark(LOG_ERR),
            options.listen.c_str());
    return 1;
  }
  const std::string token_file =
      options.token_file.empty() ? UnderApplianceRoot("/etc/webapi.token") : options.token_file;
  std::string token, error;
  if (!LoadOrCreateToken(token_file, &token, &error)) {
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), error.c_str());
    return 1;
  }
  const std::string web_dir = options.web_dir.empty() ? DefaultWebDir() : options.web_dir;
  struct stat st;
  const bool have_page = stat(web_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

  std::vector<std::string> allowed = options.allow_hosts;
  allowed.push_back(host_name);
  // Restarts of services are counted from this server's start on.
  if (QLIBServiceSupervisorBoot() != 0) {
    LogLine(NowText(LOG_WARNING) + "cannot write the supervisor's boot mark; restarts count on");
  }
  // The viewer token, the watcher, the activity log and the event streams;
  // started after the stop signals are blocked, so their threads inherit it.
  LiveState live(modules);
  if (!live.Start(token, options.viewer_token_file, &error)) {
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), error.c_str());
    return 1;
  }
  // An interface change waiting from an earlier run is taken up before the
  // first request: overdue, it is set back now.
  InterfaceGuard guard(modules, UnderApplianceRoot("/var/lib/webapi/pending-interface.json"),
                       [&live](const Json::Value& record) {
                         LogInterfaceAudit(record);
                         live.RecordInterfaceGuard(record);
                       });
  guard.Start();
  Metrics metrics(modules);
  // Codes taken are kept on disk until they expire: a restart does not make
  // a used code good again.
  auto sessions = std::make_shared<SessionStore>(
      token, options.session_seconds * 1000,
      UnderApplianceRoot("/var/lib/webapi/signin-codes-used"), WallClockMs());
  // A session that ends, by sign-out or expiry, takes its event streams along.
  sessions->OnEnd([&live](const std::string& name) { live.streams().CloseSession(name); });
  HttpEngine engine(BuildRoutes(modules, token, have_page ? web_dir : "", &guard, &metrics, &live,
                                sessions),
                    EngineLimits(), allowed);
  metrics.SetConnectionSource([&engine] { return static_cast<int64_t>(engine.OpenConnections()); });
  metrics.SetEventStreamSource([&live] { return static_cast<int64_t>(live.streams().Count()); });
  int bound = 0;
  if (!engine.Listen(host_name, port, &bound, &error)) {
    fprintf(stderr, "%sqiro-webapi: cannot listen on %s: %s\n", StderrMark(LOG_ERR),
            options.listen.c_str(), error.c_str());
    return 1;
  }
  const std::string shown_host =
      host_name.find(':') != std::string::npos ? "[" + host_name + "]" : host_name;
  // The address carries a one-time sign-in code, never the token: a browser
  // keeps addresses in its history.
  std::string code;
  if (!MintSigninCode(token, WallClockMs(), &code)) {
    fprintf(stderr, "%sqiro-webapi: cannot make a sign-in code (no random numbers)\n",
            StderrMark(LOG_ERR));
    return 1;
  }
  printf("qiro-webapi: serving %s on http://%s:%d/#code=%s\n", ApplianceRoot().c_str(),
         shown_host.c_str(), bound, code.c_str());
  const std::string listen_shown = shown_host + ":" + std::to_string(bound);
  printf("qiro-webapi: the address signs in once, within %lld minutes; a fresh one: "
         "%s signin --root %s%s\n",
         static_cast<long long>(kSigninCodeLifetimeMs / 60000), ProgramAsRun().c_str(),
         ApplianceRoot().c_str(),
         listen_shown == "127.0.0.1:5080" ? "" : (" --listen " + listen_shown).c_str());
  if (!have_page) printf("qiro-webapi: no page folder at %s; only /webapi is served\n", web_dir.c_str());
  fflush(stdout);

  waiter.Attach(&engine);
  bool finished = false;
  {
    Housekeeper chores([&sessions] {
      sessions->ExpireSessions(WallClockMs());
      FlushRefusedLines();
    });
    finished = engine.Run();
  }
  waiter.Detach();
  FlushRefusedLines(true);
  if (!finished) {
    // A module call that does not end must not keep the process: its
    // thread cannot be joined, so leave without running destructors.
    LogLine(NowText(LOG_WARNING) + "stopped with requests unfinished");
    log.writer().Flush();
    _exit(0);
  }
  LogLine(NowText() + "stopped");
  return 0;
}

}  // namespace host
