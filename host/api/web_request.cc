#include "web_request.h"

#include <algorithm>

#include "json_budget.h"
#include "percent_decode.h"

namespace host {
namespace {

constexpr size_t kMaxBatch = 64;
constexpr size_t kMaxFields = 68;  // the parameters and api, version, method, lang

bool HasDuplicates(const std::vector<std::pair<std::string, std::string>>& fields) {
  // At most kMaxFields names: comparing each with those before it costs
  // less than sorting a copy of the fields.
  for (size_t i = 1; i < fields.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (fields[i].first == fields[j].first) return true;
    }
  }
  return false;
}

// Decodes and answers one call; a call that cannot be decoded is refused.
Json::Value Answer(const CallPipeline& pipeline, ApiCall* call, bool decoded, Json::Value* error,
                   const std::string& fallback_lang, const Origin& origin, WebAnswer* out) {
  if (!decoded) return pipeline.Refuse(std::move(*error), origin);
  if (call->lang.empty()) call->lang = fallback_lang;
  return pipeline.Run(*call, origin, &out->allow);
}

// The work of a call, as kMaxRequestWork counts it: what one call of its
// method costs (`row` null: a call that will not be found costs 1) times
// the lengths of its lists; at most `cap` + 1.
size_t WorkOf(const ApiCall& call, const MethodRow* row, size_t cap) {
  size_t work = row != nullptr ? std::min(row->work, cap + 1) : 1;
  for (const auto& param : call.params) {
    if (!param.second.isArray()) continue;
    const size_t length = std::min<size_t>(std::max<size_t>(1, param.second.size()), 1025);
    work = work > cap / length ? cap + 1 : work * length;
  }
  return work;
}

// The answer of a request refused as a whole.
WebAnswer Refused(const CallPipeline& pipeline, Json::Value error, const Origin& origin) {
  WebAnswer out;
  out.body = pipeline.Refuse(std::move(error), origin);
  out.text = EncodeAnswer(out.body);
  out.http_status = HttpStatusOf(out.body);
  return out;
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
      if (!PercentDecode(text, begin, equals, Plus::kSpace, &name) ||
          (equals < end && !PercentDecode(text, equals + 1, end, Plus::kSpace, &value))) {
        return false;
      }
      fields->emplace_back(std::move(name), std::move(value));
    }
    begin = end + 1;
  }
  return true;
}

WebAnswer AnswerFields(const CallPipeline& pipeline,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& fallback_lang, const Origin& origin) {
  if (fields.size() > kMaxFields) {
    return Refused(pipeline, HostError(kBadRequest, "too many parameters"), origin);
  }
  if (HasDuplicates(fields)) {
    return Refused(pipeline, HostError(kBadRequest, "a field is given more than once"), origin);
  }
  WebAnswer out;
  ApiCall call;
  Json::Value error;
  const bool decoded = DecodeFields(fields, &call, &error);
  out.body = Answer(pipeline, &call, decoded, &error, fallback_lang, origin, &out);
  out.http_status = HttpStatusOf(out.body);
  out.text = EncodeAnswer(out.body);
  return out;
}

WebAnswer AnswerJsonBody(const CallPipeline& pipeline, const std::string& body,
                         const std::string& fallback_lang, const Origin& origin) {
  // Refused as a whole before any call of a batch runs.
  if (const char* malformed = MalformedJsonText(body)) {
    return Refused(pipeline, HostError(kBadRequest, malformed), origin);
  }
  // Charged before it is parsed: past the budget no tree is built at all.
  JsonBudget budget;
  Json::Value request;
  std::string detail;
  const int parsed = ParseJsonWithin(body, &budget, &request, &detail);
  if (parsed == kTooLarge) return Refused(pipeline, HostError(kTooLarge, detail), origin);
  if (parsed != 0 || !(request.isObject() || request.isArray())) {
    return Refused(pipeline, HostError(kBadRequest, "the body is not a JSON object or array"),
                   origin);
  }
  if (request.isArray() && request.size() > kMaxBatch) {
    return Refused(pipeline, HostError(kBadRequest, "a batch holds at most 64 requests"), origin);
  }
  WebAnswer out;
  if (request.isObject()) {
    ApiCall call;
    Json::Value error;
    const bool decoded = DecodeJsonCall(request, &call, &error);
    out.body = Answer(pipeline, &call, decoded, &error, fallback_lang, origin, &out);
    out.http_status = HttpStatusOf(out.body);
    out.text = EncodeAnswer(out.body);
    return out;
  }
  // A batch is answered in order, each call with its own answer; the HTTP
  // status stays 200 since the answers carry their own codes. Each answer
  // is written out as it comes and its values freed; past the request's
  // budget the calls are not run.
  const Json::Value over_work = HostError(
      kTooLarge, "this request asks for more than " + std::to_string(kMaxRequestWork) +
                     " entries times the records of each in all; ask for the rest in another");
  const Json::Value over_bytes = HostError(
      kTooLarge, "the answers of this request would pass " +
                     std::to_string(kMaxAnswerBytes >> 20) + " MiB; ask for the rest in another");
  const Json::Value* exceeded = nullptr;
  size_t work = 0;
  out.text = "[";
  for (const Json::Value& object : request) {
    if (out.text.size() > 1) out.text += ',';
    ApiCall call;
    Json::Value error;
    const bool decoded = DecodeJsonCall(object, &call, &error);
    const MethodRow* row = nullptr;
    const bool found = decoded && pipeline.modules().Find(call.api, call.version, call.method,
                                                          &row) == FindResult::kFound;
    if (decoded && exceeded == nullptr) {
      const size_t cost = WorkOf(call, found ? row : nullptr, kMaxRequestWork);
      if (work > 0 && work + cost > kMaxRequestWork) exceeded = &over_work;
      work += cost;
    }
    if (exceeded != nullptr) {
      out.text += EncodeAnswer(pipeline.Refuse(*exceeded, origin));
      continue;
    }
    std::string text =
        EncodeAnswer(Answer(pipeline, &call, decoded, &error, fallback_lang, origin, &out));
    const bool changes = found && row->changes_state;
    // A call that may have changed something keeps its answer (such
    // answers are short); a read-only one past the bound gives way to 413.
    if (out.text.size() + text.size() + 1 > kMaxAnswerBytes && !changes) {
      exceeded = &over_bytes;
      text = EncodeAnswer(over_bytes);
    }
    out.text += text;
  }
  out.text += ']';
  return out;
}

}  // namespace host
