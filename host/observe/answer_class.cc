/*
 * Sorts an answer envelope in two steps: its shape decides between success and host failure, then
 * the error code, read together with the API that gave it, decides the rest. The exit status and
 * the failure kind take only the resulting class, so both follow from one table of codes.
 */
#include "answer_class.h"

#include "dispatch.h"

namespace host {
namespace {

// The APIs whose 2503 is the caller's mistake (an unknown service, a bad
// parameter); elsewhere 2503 is the firewall definitions being unreadable.
bool BadParameterAt2503(const std::string& api) {
  return api == "QIRO.Core.Service.Log" || api == "QIRO.Core.Service.StartSetting";
}

}  // namespace

AnswerClass ClassOfCode(const std::string& api, int code) {
  switch (code) {
    case 400: case 413: case 431:
      return AnswerClass::kBadRequest;
    case 401: case 403: case 405: case 421:
      return AnswerClass::kRefused;
    case 404:
      return AnswerClass::kNotFound;
    case 429: case 503:
      return AnswerClass::kTryLater;
    case 500:
      return AnswerClass::kHostFailure;
    case 2502:
      return AnswerClass::kBadRequest;
    case 2503:
      return BadParameterAt2503(api) ? AnswerClass::kBadRequest : AnswerClass::kSystemFailure;
    case 2500: case 2504: case 2505: case 2506:
      return AnswerClass::kSystemFailure;
    default:
      return AnswerClass::kUnknownError;
  }
}

AnswerClass ClassOf(const std::string& api, const Json::Value& answer) {
  if (!answer.isObject()) return AnswerClass::kHostFailure;
  // On a const value, operator[] gives a null value for a missing member instead of inserting one,
  // so an absent success fails the isBool tests.
  const Json::Value& success = answer["success"];
  if (success.isBool() && success.asBool()) return AnswerClass::kSuccess;
  const Json::Value& error = answer["error"];
  // The order matters: error must be known to be an object before code is looked up in it. An
  // answer of {"success":false} alone ends here.
  if (!success.isBool() || !error.isObject() || !error["code"].isInt()) {
    return AnswerClass::kHostFailure;
  }
  return ClassOfCode(api, error["code"].asInt());
}

int ExitStatusOf(AnswerClass kind) {
  switch (kind) {
    case AnswerClass::kSuccess: return 0;
    case AnswerClass::kBadRequest: return 65;     // EX_DATAERR
    case AnswerClass::kRefused: return 77;        // EX_NOPERM
    case AnswerClass::kNotFound: return 66;       // EX_NOINPUT
    case AnswerClass::kTryLater: return 75;       // EX_TEMPFAIL
    case AnswerClass::kSystemFailure: return 74;  // EX_IOERR
    case AnswerClass::kHostFailure: return 70;    // EX_SOFTWARE
    case AnswerClass::kUnknownError: return 1;
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return 1;
}

const char* FailureKindOf(AnswerClass kind) {
  switch (kind) {
    case AnswerClass::kSuccess: return "";
    case AnswerClass::kBadRequest:
    case AnswerClass::kRefused:
    case AnswerClass::kNotFound: return "client";
    // Takes in kTryLater too: a saturated host counts against the system, not the caller.
    default: return "system";
  }
}

}  // namespace host
