// The server's log lines on standard error: one access line per API call
// and per request of the other paths, an audit line per control request and
// per step of a guarded interface change, and the server's own notices.
// Text from a request appears JSON-quoted, so that no request can forge or
// split a line; refused unauthenticated requests' lines are limited to a
// summary past a few a second. Every function is safe from any thread.
#pragma once

#include <json/value.h>
#include <syslog.h>

#include <chrono>
#include <string>

#include "call_pipeline.h"
#include "dispatch.h"
#include "http_routes.h"
#include "log_writer.h"

namespace host {

// While one exists (Serve's lifetime), lines go through its writer thread;
// declare it before whatever may log, so that it outlives every thread that
// does. Without one, LogLine writes to standard error itself.
class ScopedLogWriter {
 public:
  ScopedLogWriter();
  ~ScopedLogWriter();
  ScopedLogWriter(const ScopedLogWriter&) = delete;
  ScopedLogWriter& operator=(const ScopedLogWriter&) = delete;
  LogWriter& writer() { return writer_; }

 private:
  LogWriter writer_;
};

// The start of a log line, up to its text: the same UTC time, to the
// millisecond, as activity entries and a blank; or under the journal, which
// stamps lines itself, the line's syslog priority ("<6>").
std::string NowText(int priority = LOG_INFO);

// A text from the request as it may appear in a log line: JSON-quoted.
std::string Quoted(const std::string& text);

void LogLine(const std::string& line);

// A line about a refused unauthenticated request: past a few a second they
// are counted into one summary line instead of written each.
void LogRefusedLine(const std::string& line);
// The summary of an interval that has ended; at stop, of the one under way.
void FlushRefusedLines(bool at_stop = false);

// "ok" for a successful answer, else its error code.
std::string AnswerCode(const Json::Value& answer);

double MsSince(std::chrono::steady_clock::time_point started);

// One access line; the path is the decoded path alone, so that neither a
// token (a header) nor a sign-in code (the body) can reach the log. `call`
// null for a request that names no call.
// `user` (the principal's, "" for none) ends the line.
std::string AccessLine(const std::string& client, const std::string& path, const ApiCall* call,
                       const std::string& code, double ms, const std::string& user = "");
std::string AccessLine(const HttpRequest& req, const ApiCall* call, const std::string& code,
                       double ms);
void LogAccess(const HttpRequest& req, const ApiCall* call, const std::string& code, double ms);

// Wraps the handlers of every route that does not log its own access lines
// (those of /webapi, /host/interfaces and the guarded change), so that each
// of its requests gets one: a handler's when it has answered, a stream's
// when it has opened.
void AddAccessLines(RouteTable* table);

// One audit line for a guarded interface change, keep or revert.
void LogInterfaceAudit(const Json::Value& record);

// The pipeline's observer of /webapi's calls: an audit line for a control
// request (which services, which actions, which failed), then the call's
// access line.
class AccessLines : public CallObserver {
 public:
  void OnCall(const CallEvent& event) override;
};

}  // namespace host
