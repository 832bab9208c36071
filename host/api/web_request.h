// Answering one authenticated /webapi request, whatever its form: text
// fields (query or form) or a JSON body (one call or a batch). The HTTP
// server and the host fuzzer both go through here; it never throws and
// every answer has one of the documented shapes. Safe from several threads.
#pragma once

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

#include "call_pipeline.h"
#include "dispatch.h"

namespace host {

// What one request may cost, over all the calls of a batch. A call's work
// is what one call of its method costs (the module's work table; 1 for most
// methods) times the lengths of its list parameters (each at least 1, at
// most 1,025: longer lists the module refuses by itself), so that a listing
// of 1,024 services with 3 additional members is 3,072. Calls are run in
// order while the work so far stays within kMaxRequestWork (the first call
// always runs) and their answers' text within kMaxAnswerBytes; every call
// past either answers 413 and does not run.
constexpr size_t kMaxRequestWork = 4096;
constexpr size_t kMaxAnswerBytes = 4 << 20;

struct WebAnswer {
  int http_status = 200;
  // The Allow header's value when the answer is 405, else "".
  std::string allow;
  // The answer of one call; null for a batch, whose answers are written to
  // `text` one by one as they come, so that a large batch never holds all
  // of them as values at once.
  Json::Value body;
  // The answer as sent: `body` encoded, or the batch's array of answers.
  std::string text;
};

// The fields of URL-encoded text, as a query or a form body holds them:
// "a=b&c=d", '+' for a space, %XX for a byte; empty items are skipped. False
// for a malformed %-escape.
bool ParseUrlEncoded(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>* fields);

// Each call goes through `pipeline` for `origin`; `fallback_lang` serves the
// calls that name no language. A request that cannot be decoded is the
// pipeline's refusal.
WebAnswer AnswerFields(const CallPipeline& pipeline,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& fallback_lang, const Origin& origin);
WebAnswer AnswerJsonBody(const CallPipeline& pipeline, const std::string& body,
                         const std::string& fallback_lang, const Origin& origin);

}  // namespace host
