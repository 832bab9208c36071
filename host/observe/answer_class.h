// What kind of answer an answer is, for the command line's exit status, the
// metrics' outcomes and the Ansible collection (which carries the same
// table in Python): a success, a caller's mistake, a refusal, something not
// found, a wait-and-retry, or a failure of the system or the host.
//
// Module error codes are per API: 2503 is a bad parameter in
// QIRO.Core.Service.Log and QIRO.Core.Service.StartSetting but unreadable
// firewall definitions in QIRO.Core.Service.PortInfo, so the class of a code
// is looked up with the API that answered. Pure functions; thread-safe.
#pragma once

#include <json/value.h>

#include <string>

namespace host {

enum class AnswerClass {
  kSuccess,
  kBadRequest,     // the caller's request or a parameter is wrong
  kRefused,        // not authenticated, not allowed, not this verb or Host
  kNotFound,       // no such API, method or version (or change waiting)
  kTryLater,       // saturated or rate-limited: retry later
  kSystemFailure,  // the appliance could not do it
  kHostFailure,    // the host or module software failed (500)
  kUnknownError,   // an error code of no known class
};

// The class of `answer` ({"success":...} envelope) answered by `api`. A
// value that is not an envelope counts as kHostFailure.
AnswerClass ClassOf(const std::string& api, const Json::Value& answer);

// The class of error `code` answered by `api` (a host code below 1000 or a
// module's code).
AnswerClass ClassOfCode(const std::string& api, int code);

// The exit status `call` ends with for each class, sysexits(3)-style:
// 0, 65 EX_DATAERR, 77 EX_NOPERM, 66 EX_NOINPUT, 75 EX_TEMPFAIL, 74
// EX_IOERR, 70 EX_SOFTWARE, 1.
int ExitStatusOf(AnswerClass kind);

// 69 EX_UNAVAILABLE: a server that could not be reached or gave no answer
// in the host's form; 78 EX_CONFIG: a token or CA file that cannot be used.
constexpr int kExitUnreachable = 69;
constexpr int kExitConfig = 78;

// "client" for a caller's mistake (bad request, refused, not found), "system"
// for the rest of the errors, "" for a success.
const char* FailureKindOf(AnswerClass kind);

}  // namespace host
