// Answering one authenticated /webapi request, whatever its form: text
// fields (query or form) or a JSON body (one call or a batch). The HTTP
// server and the host fuzzer both go through here; it never throws and
// every answer has one of the documented shapes. Safe from several threads.
#pragma once

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"
#include "module_loader.h"
#include "roles.h"

namespace host {

// Who asks, and how: each call's row is checked against them before it is
// dispatched (roles.h). Without a Caller, calls are not checked (the
// command line's own calls).
struct Caller {
  Role role = Role::kAdmin;
  std::string verb = "POST";
};

struct WebAnswer {
  int http_status = 200;
  // The Allow header's value when the answer is 405, else "".
  std::string allow;
  Json::Value body;  // an answer, or an array of answers for a batch
  // Each call made (api empty when the request could not be decoded) with
  // its answer without "data", for the access and audit lines and metrics.
  std::vector<std::pair<ApiCall, Json::Value>> calls;
};

// The fields of URL-encoded text, as a query or a form body holds them:
// "a=b&c=d", '+' for a space, %XX for a byte; empty items are skipped. False
// for a malformed %-escape.
bool ParseUrlEncoded(const std::string& text,
                     std::vector<std::pair<std::string, std::string>>* fields);

// `fallback_lang` serves the calls that name no language.
WebAnswer AnswerFields(const ModuleSet& modules,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& fallback_lang, const Caller* caller = nullptr);
WebAnswer AnswerJsonBody(const ModuleSet& modules, const std::string& body,
                         const std::string& fallback_lang, const Caller* caller = nullptr);

}  // namespace host
