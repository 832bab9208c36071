#include "web_request.h"

#include <algorithm>

#include "json_strict.h"

namespace host {
namespace {

constexpr size_t kMaxBatch = 64;
constexpr size_t kMaxFields = 68;  // the parameters and api, version, method, lang

bool HasDuplicates(std::vector<std::pair<std::string, std::string>> fields) {
  std::sort(fields.begin(), fields.end());
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].first == fields[i - 1].first) return true;
  }
  return false;
}

// The answer as logs and metrics read it: its members but "data", which
// only the client needs and which may be large.
Json::Value Outline(const Json::Value& answer) {
  if (!answer.isObject() || !answer.isMember("data")) return answer;
  Json::Value outline(Json::objectValue);
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (it.name() != "data") outline[it.name()] = *it;
  }
  return outline;
}

// Decodes, calls and records one call; a call that cannot be decoded is
// recorded with an empty api.
Json::Value Answer(const ModuleSet& modules, ApiCall call, bool decoded, Json::Value error,
                   const std::string& fallback_lang, const Caller* caller, WebAnswer* out) {
  Json::Value answer = std::move(error);
  if (decoded) {
    if (call.lang.empty()) call.lang = fallback_lang;
    const MethodRow* row = nullptr;
    AccessDecision decision;
    if (caller != nullptr &&
        modules.Find(call.api, call.version, call.method, &row) == FindResult::kFound) {
      decision = CheckAccess(*row, caller->role, caller->verb);
    }
    if (decision.code != 0) {
      answer = HostError(decision.code, decision.detail);
      if (!decision.allow.empty()) out->allow = decision.allow;
    } else {
      answer = Dispatch(modules, call);
    }
  } else {
    call = ApiCall();
  }
  out->calls.emplace_back(std::move(call), Outline(answer));
  return answer;
}

WebAnswer Single(const Json::Value& answer) {
  WebAnswer out;
  out.body = answer;
  out.http_status = HttpStatusOf(answer);
  out.calls.emplace_back(ApiCall(), answer);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UrlDecode(const std::string& text, size_t begin, size_t end, std::string* out) {
  out->clear();
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == '+') {
      *out += ' ';
    } else if (text[i] != '%') {
      *out += text[i];
    } else {
      if (i + 2 >= end) return false;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

}  // namespace

bool ParseUrlEncoded(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>* fields) {
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('&', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) {
      size_t equals = text.find('=', begin);
      if (equals == std::string::npos || equals > end) equals = end;
      std::string name, value;
      if (!UrlDecode(text, begin, equals, &name) ||
          (equals < end && !UrlDecode(text, equals + 1, end, &value))) {
        return false;
      }
      fields->emplace_back(std::move(name), std::move(value));
    }
    begin = end + 1;
  }
  return true;
}

WebAnswer AnswerFields(const ModuleSet& modules,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& fallback_lang, const Caller* caller) {
  if (fields.size() > kMaxFields) return Single(HostError(kBadRequest, "too many parameters"));
  if (HasDuplicates(fields)) {
    return Single(HostError(kBadRequest, "a field is given more than once"));
  }
  WebAnswer out;
  ApiCall call;
  Json::Value error;
  const bool decoded = DecodeFields(fields, &call, &error);
  out.body = Answer(modules, call, decoded, error, fallback_lang, caller, &out);
  out.http_status = HttpStatusOf(out.body);
  return out;
}

WebAnswer AnswerJsonBody(const ModuleSet& modules, const std::string& body,
                         const std::string& fallback_lang, const Caller* caller) {
  // Refused as a whole before any call of a batch runs.
  if (const char* malformed = MalformedJsonText(body)) {
    return Single(HostError(kBadRequest, malformed));
  }
  Json::Value request;
  if (!qiro::ParseJsonStrict(body, &request) || !(request.isObject() || request.isArray())) {
    return Single(HostError(kBadRequest, "the body is not a JSON object or array"));
  }
  if (request.isArray() && request.size() > kMaxBatch) {
    return Single(HostError(kBadRequest, "a batch holds at most 64 requests"));
  }
  WebAnswer out;
  const auto answer_one = [&](const Json::Value& object) {
    ApiCall call;
    Json::Value error;
    const bool decoded = DecodeJsonCall(object, &call, &error);
    return Answer(modules, call, decoded, error, fallback_lang, caller, &out);
  };
  if (request.isObject()) {
    out.body = answer_one(request);
    out.http_status = HttpStatusOf(out.body);
    return out;
  }
  // A batch is answered in order, each call with its own answer; the HTTP
  // status stays 200 since the answers carry their own codes.
  out.body = Json::Value(Json::arrayValue);
  for (const Json::Value& object : request) out.body.append(answer_one(object));
  return out;
}

}  // namespace host
