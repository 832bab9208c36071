/*
 * Turns text fields or a JSON object into an ApiCall, runs a module's entry function with it and
 * wraps the outcome in an envelope. Both decoders share the name, version and U+0000 checks at the
 * top, and on failure put a ready host error in *error, so a call may be used only when they
 * return true. CallModule turns exceptions and wrong answer counts into host errors of the same
 * shape, which HttpStatusOf reads back from the envelope. Nothing is kept between calls.
 */
#include "dispatch.h"

#include <json/writer.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "json_budget.h"
#include "json_strict.h"
#include "json_text.h"
#include "qiro_request.h"
#include "text_check.h"
#include "json_member.h"

namespace host {
namespace {

// Parameters beyond this many make a request malformed.
constexpr size_t kMaxParams = 64;

using qiro::ValidUtf8;

// Takes 2 and "2" alike. Text must be one to nine digits: 999999999 still fits an int, so
// std::stoi cannot throw, and signs, spaces and dots are refused.
bool ParseVersion(const Json::Value& value, int* version) {
  if (value.isInt()) {
    *version = value.asInt();
    return *version >= 0;
  }
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *version = std::stoi(text);
  return true;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= 128 && ValidUtf8(name) &&
         name.find('\0') == std::string::npos;
}

// Whether a NUL character is anywhere in a JSON value: in a string, or in a
// member name at any depth. No module sees such a value: a C string would
// end there, so "ftpd\u0000x" would name ftpd.
bool HoldsNul(const Json::Value& value, int depth = 0) {
  // Deeper values count as holding one and so are refused, which also bounds the recursion.
  if (depth > 64) return true;
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    // getString gives both ends of the string, so a NUL in the middle is seen.
    return value.getString(&begin, &end) && std::find(begin, end, '\0') != end;
  }
  if (value.isArray()) {
    for (const Json::Value& item : value) {
      if (HoldsNul(item, depth + 1)) return true;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.name().find('\0') != std::string::npos || HoldsNul(*it, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

Json::Value HostError(int code, const std::string& detail) {
  Json::Value answer;
  answer["success"] = false;
  answer["error"]["code"] = code;
  answer["error"]["detail"] = detail;
  return answer;
}

bool IsHostError(const Json::Value& answer, int* code) {
  // Each member looked up once: this runs for every answer, more than once.
  if (!answer.isObject()) return false;
  const Json::Value* success = FindMember(answer, "success");
  if (success == nullptr || !success->isBool() || success->asBool()) return false;
  const Json::Value* error = FindMember(answer, "error");
  if (error == nullptr || !error->isObject()) return false;
  const Json::Value* c = FindMember(*error, "code");
  // Codes from 1000 up are not the host's: an error with code 404 is sent as HTTP 404, one with
  // 1003 as 200.
  if (c == nullptr || !c->isInt() || c->asInt() >= 1000) return false;
  *code = c->asInt();
  return true;
}

int HttpStatusOf(const Json::Value& answer) {
  int code = 0;
  return IsHostError(answer, &code) ? code : 200;
}

bool DecodeValue(const std::string& text, Json::Value* value) {
  if (!ValidUtf8(text) || text.find('\0') != std::string::npos) return false;
  if (qiro::ParseJsonStrict(text, value)) return !HoldsNul(*value);
  *value = Json::Value(text);
  return true;
}

const char* MalformedJsonText(const std::string& body) {
  if (!ValidUtf8(body)) return "the body is not valid UTF-8";
  // A \u escape of a surrogate must be the high half followed by the low
  // half. A backslash occurs in well-formed JSON only within a string, and
  // an escaped backslash is skipped with its escape.
  const auto hex4 = [&body](size_t at, unsigned* out) {
    if (at + 4 > body.size()) return false;
    unsigned v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char c = body[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<unsigned>(d);
    }
    *out = v;
    return true;
  };
  for (size_t i = body.find('\\'); i != std::string::npos; i = body.find('\\', i)) {
    if (i + 1 >= body.size()) break;
    if (body[i + 1] != 'u') {
      i += 2;
      continue;
    }
    unsigned unit = 0;
    if (!hex4(i + 2, &unit)) break;  // the parser refuses it
    i += 6;
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    unsigned low = 0;
    // hex4 has proved that six characters follow from the backslash, so i is at most body.size()
    // here and compare cannot throw.
    if (unit >= 0xDC00 || body.compare(i, 2, "\\u") != 0 || !hex4(i + 2, &low) ||
        low < 0xDC00 || low > 0xDFFF) {
      return "the body holds a \\u escape of half a surrogate pair";
    }
    i += 6;
  }
  return nullptr;
}

bool DecodeFields(const std::vector<std::pair<std::string, std::string>>& fields, ApiCall* call,
                  Json::Value* error) {
  bool have_api = false, have_version = false, have_method = false;
  // Every value is charged before it is parsed, all of them to one budget.
  JsonBudget budget;
  std::string over;
  for (const auto& field : fields) {
    const std::string& name = field.first;
    const std::string& text = field.second;
    if (name == "api") {
      // A repeated field overrides the earlier one, flag included: a good api followed by an empty
      // one is refused.
      have_api = ValidName(text);
      call->api = text;
    } else if (name == "version") {
      have_version = ParseVersion(Json::Value(text), &call->version);
    } else if (name == "method") {
      have_method = ValidName(text);
      call->method = text;
    } else if (name == "lang") {
      if (text.find('\0') != std::string::npos) {
        *error = HostError(kBadRequest, "malformed lang");
        return false;
      }
      call->lang = text;
    } else {
      // Checked before the name is quoted in an error detail below.
      if (!ValidName(name)) {
        *error = HostError(kBadRequest, "malformed parameter name");
        return false;
      }
      if (!budget.Charge(text, &over)) {
        *error = HostError(kTooLarge, over);
        return false;
      }
      Json::Value value;
      if (!DecodeValue(text, &value)) {
        *error = HostError(kBadRequest, "parameter " + name + (ValidUtf8(text)
                                                                   ? " holds U+0000"
                                                                   : " cannot be decoded"));
        return false;
      }
      call->params[name] = std::move(value);
      // Counted after the insert, so a repeated name does not count twice and the 65th distinct
      // one fails.
      if (call->params.size() > kMaxParams) {
        *error = HostError(kBadRequest, "too many parameters");
        return false;
      }
    }
  }
  // Reached only when all fields are read, so a bad parameter is reported before a missing api.
  if (!have_api) *error = HostError(kBadRequest, "missing or malformed api");
  else if (!have_version) *error = HostError(kBadRequest, "missing or malformed version");
  else if (!have_method) *error = HostError(kBadRequest, "missing or malformed method");
  return have_api && have_version && have_method;
}

// Parameters keep their JSON types here: the string "5" stays a string, where the field text 5
// would become a number. Nothing is charged to a budget, since the object is already parsed.
bool DecodeJsonCall(const Json::Value& object, ApiCall* call, Json::Value* error) {
  // Must come first: looking up a name in a Json::Value that is neither an object nor null is an
  // error in JsonCpp. In a const object a missing member reads as null, so it fails the type tests
  // below.
  if (!object.isObject()) {
    *error = HostError(kBadRequest, "a request must be a JSON object");
    return false;
  }
  if (!object["api"].isString() || !ValidName(object["api"].asString())) {
    *error = HostError(kBadRequest, "missing or malformed api");
    return false;
  }
  if (!ParseVersion(object["version"], &call->version)) {
    *error = HostError(kBadRequest, "missing or malformed version");
    return false;
  }
  if (!object["method"].isString() || !ValidName(object["method"].asString())) {
    *error = HostError(kBadRequest, "missing or malformed method");
    return false;
  }
  call->api = object["api"].asString();
  call->method = object["method"].asString();
  if (object.isMember("lang")) {
    if (!object["lang"].isString() || HoldsNul(object["lang"])) {
      *error = HostError(kBadRequest, "malformed lang");
      return false;
    }
    call->lang = object["lang"].asString();
  }
  if (object.isMember("params")) {
    const Json::Value& params = object["params"];
    // An explicit null is refused too; for no parameters, leave params out or send an empty
    // object.
    if (!params.isObject() || params.size() > kMaxParams) {
      *error = HostError(kBadRequest, "params must be an object of at most 64 members");
      return false;
    }
    for (const std::string& name : params.getMemberNames()) {
      if (!ValidName(name)) {
        *error = HostError(kBadRequest, "malformed parameter name");
        return false;
      }
      if (HoldsNul(params[name])) {
        *error = HostError(kBadRequest, "parameter " + name + " holds U+0000");
        return false;
      }
      call->params[name] = params[name];
    }
  }
  return true;
}

// Run and Dispatch test for kFound first; here it merely shares the answer of kNoSuchVersion.
Json::Value NotFoundError(FindResult found) {
  switch (found) {
    case FindResult::kNoSuchApi:
      return HostError(kNotFound, "no such API");
    case FindResult::kNoSuchMethod:
      return HostError(kNotFound, "no such method");
    case FindResult::kNoSuchVersion:
    case FindResult::kFound:
      break;
  }
  return HostError(kNotFound, "no such version");
}

Json::Value Dispatch(const ModuleSet& modules, const ApiCall& call) {
  const MethodRow* row = nullptr;
  const FindResult found = modules.Find(call.api, call.version, call.method, &row);
  return found == FindResult::kFound ? CallModule(*row, call) : NotFoundError(found);
}

Json::Value CallModule(const MethodRow& row, const ApiCall& call) {
  QIRO::APIRequest request;
  for (const auto& param : call.params) request.SetParam(param.first, param.second);
  QIRO::APIResponse response;
  // No exception of the entry function leaves CallModule: the log gets the detail and the client a
  // fixed text. The scope ends with the try block, thrown or not, so the envelope is built outside
  // it.
  try {
    const QiroRequestScope scope(call.lang);
    row.entry(&request, &response);
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "qiro-webapi: %s %d %s threw: %s", call.api.c_str(), call.version,
           call.method.c_str(), e.what());
    return HostError(kModuleFailed, "the module failed");
  } catch (...) {
    syslog(LOG_ERR, "qiro-webapi: %s %d %s threw", call.api.c_str(), call.version,
           call.method.c_str());
    return HostError(kModuleFailed, "the module failed");
  }
  // Tested before the state, which alone would not show a second answer. One extra answer is
  // logged as 2 times.
  if (response.ExtraAnswers() > 0) {
    syslog(LOG_ERR, "qiro-webapi: %s %d %s answered %d times", call.api.c_str(), call.version,
           call.method.c_str(), response.ExtraAnswers() + 1);
    return HostError(kModuleFailed, "the module answered more than once");
  }
  Json::Value answer;
  switch (response.GetState()) {
    case QIRO::APIResponse::State::kNone:
      syslog(LOG_ERR, "qiro-webapi: %s %d %s gave no answer", call.api.c_str(), call.version,
             call.method.c_str());
      return HostError(kModuleFailed, "the module gave no answer");
    case QIRO::APIResponse::State::kSuccess:
      // CallPipeline::Tell knows a plain success by exactly these two members; a third would make
      // it build an outline for each such answer.
      answer["success"] = true;
      answer["data"] = response.TakeData();
      break;
    case QIRO::APIResponse::State::kError:
      answer["success"] = false;
      // Passed on unchanged, so IsHostError can tell a module's error from a host's only by the
      // code's value.
      answer["error"]["code"] = response.ErrorCode();
      answer["error"]["detail"] = response.ErrorDetail();
      break;
  }
  return answer;
}

std::string EncodeAnswer(const Json::Value& answer) { return CompactJson(answer); }

}  // namespace host
