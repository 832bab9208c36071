#include "access_log.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <charconv>

#include "activity_log.h"
#include "completion.h"
#include "json_text.h"
#include "log_format.h"
#include "mutex.h"
#include "rate_limit.h"
#include "session_routes.h"
#include "json_member.h"

namespace host {
namespace {

qiro::Mutex g_log_mutex;
// Set while Serve runs: lines then go through its writer thread.
std::atomic<LogWriter*> g_log_writer{nullptr};

// Lines about refused unauthenticated requests: anyone can send those as
// fast as the network goes, so past a few a second they are counted into
// one summary line instead of written each.
constexpr int kRefusedLinesPerInterval = 20;
constexpr int64_t kRefusedLinesIntervalMs = 1000;
LogLineLimiter g_refused_lines(kRefusedLinesPerInterval, kRefusedLinesIntervalMs);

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

// Which services a control request named, with which actions, and which
// display names its answer lists as failed.
void LogAudit(const ApiCall& call, const Json::Value& answer, const std::string& user) {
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
          " code=" + AnswerCode(answer) + (user.empty() ? "" : " user=" + JsonQuoted(user)));
}

}  // namespace

ScopedLogWriter::ScopedLogWriter() : writer_(stderr) { g_log_writer.store(&writer_); }

ScopedLogWriter::~ScopedLogWriter() { g_log_writer.store(nullptr); }

std::string NowText(int priority) { return LinePrefix(priority); }

std::string Quoted(const std::string& text) { return JsonQuoted(text); }

void LogLine(const std::string& line) {
  if (LogWriter* writer = g_log_writer.load()) return writer->Write(line);
  qiro::MutexLock lock(&g_log_mutex);
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

void LogRefusedLine(const std::string& line) {
  std::string summary;
  const bool take = g_refused_lines.Take(SteadyClockMs(), &summary);
  if (!summary.empty()) LogLine(NowText(LOG_NOTICE) + summary);
  if (take) LogLine(line);
}

void FlushRefusedLines(bool at_stop) {
  const std::string summary =
      g_refused_lines.Flush(SteadyClockMs() + (at_stop ? kRefusedLinesIntervalMs : 0));
  if (!summary.empty()) LogLine(NowText(LOG_NOTICE) + summary);
}

std::string AnswerCode(const Json::Value& answer) {
  if (answer.isObject()) {
    const Json::Value* success = FindMember(answer, "success");
    if (success != nullptr && success->isBool() && success->asBool()) return "ok";
  }
  const Json::Value& code = answer["error"]["code"];
  return code.isInt() ? std::to_string(code.asInt()) : "?";
}

double MsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

std::string AccessLine(const std::string& client, const std::string& path, const ApiCall* call,
                       const std::string& code, double ms, const std::string& user) {
  // Built by appending into one string: a line per request, and a stream's
  // locale machinery (or a temporary string per field) was a measurable
  // part of a small request.
  std::string line;
  line.reserve(192 + path.size() + (call != nullptr ? call->api.size() + call->method.size() : 0));
  line += NowText();
  line += "access client=";
  line += client;
  line += " api=";
  if (call != nullptr) {
    AppendJsonQuoted(call->api, &line);
  } else {
    line += '-';
  }
  line += " method=";
  if (call != nullptr) {
    AppendJsonQuoted(call->method, &line);
  } else {
    line += '-';
  }
  line += " version=";
  char number[32];
  if (call != nullptr) {
    line.append(number, std::to_chars(number, number + sizeof(number), call->version).ptr);
  } else {
    line += '-';
  }
  line += " code=";
  line += code;
  line += " ms=";
  // As "%.1f" writes it (to_chars gives the same digits without the
  // locale machinery).
  const std::to_chars_result end =
      std::to_chars(number, number + sizeof(number), ms, std::chars_format::fixed, 1);
  if (end.ec == std::errc()) {
    line.append(number, end.ptr);
  } else {
    snprintf(number, sizeof(number), "%.1f", ms);
    line += number;
  }
  line += " path=";
  AppendJsonQuoted(path, &line);
  if (!user.empty()) {
    line += " user=";
    AppendJsonQuoted(user, &line);
  }
  return line;
}

std::string AccessLine(const HttpRequest& req, const ApiCall* call, const std::string& code,
                       double ms) {
  return AccessLine(req.client, req.path, call, code, ms, req.principal.user);
}

void LogAccess(const HttpRequest& req, const ApiCall* call, const std::string& code, double ms) {
  LogLine(AccessLine(req, call, code, ms));
}

void AddAccessLines(RouteTable* table) {
  for (Route& route : table->routes) {
    if (LogsItsOwnAccess(route.path)) continue;
    if (route.handler) {
      route.handler = [inner = std::move(route.handler)](const HttpRequest& req) {
        const auto started = std::chrono::steady_clock::now();
        HttpResponse response = inner(req);
        // A refusal of a request without a token (a wrong sign-in code, a
        // missing page file) is anyone's to repeat.
        const bool anyones = req.principal.role.empty();
        if (response.later) {
          // An answer given later is logged as it comes, with its own code
          // and time.
          auto outer = std::make_shared<Completion<HttpResponse>>();
          response.later->Then([outer, client = req.client, path = req.path,
                                user = req.principal.user, anyones,
                                started](HttpResponse answer) {
            const std::string line =
                AccessLine(client, path, nullptr, ResponseCode(answer), MsSince(started), user);
            if (answer.status >= 400 && anyones) {
              LogRefusedLine(line);
            } else {
              LogLine(line);
            }
            outer->Give(std::move(answer));
          });
          response.later = outer;
          return response;
        }
        std::string line = AccessLine(req, nullptr, ResponseCode(response), MsSince(started));
        if (response.status >= 400 && anyones) {
          LogRefusedLine(line);
        } else {
          LogLine(line);
        }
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

void LogInterfaceAudit(const Json::Value& record) {
  std::string line = NowText(LOG_NOTICE) + "audit interface action=" + record["action"].asString() +
                     " change_id=" + Quoted(record["change_id"].asString()) +
                     " previous=" + Quoted(record["previous"].asString()) +
                     " interface=" + Quoted(record["interface"].asString());
  if (record.isMember("reason")) line += " reason=" + record["reason"].asString();
  if (record.isMember("client")) line += " client=" + record["client"].asString();
  if (record["firewall"].isString()) line += " firewall=" + Quoted(record["firewall"].asString());
  line += " outcome=" + record["outcome"].asString() +
          " code=" + (record["code"].isInt() ? std::to_string(record["code"].asInt()) : "-");
  LogLine(line);
}

void AccessLines::OnCall(const CallEvent& event) {
  LogAudit(event.call, event.outline, event.origin.user);
  LogLine(AccessLine(event.origin.client, event.origin.path,
                     event.call.api.empty() ? nullptr : &event.call, AnswerCode(event.outline),
                     event.seconds * 1000, event.origin.user));
}

}  // namespace host
