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

struct WebAnswer {
  int http_status = 200;
  // The Allow header's value when the answer is 405, else "".
  std::string allow;
  Json::Value body;  // an answer, or an array of answers for a batch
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
