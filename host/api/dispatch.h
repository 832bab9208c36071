// The steps of a call that know the module's interface: decoding a call
// from text fields or JSON, calling a row's entry function on this thread
// with its own request and response, the envelope of its answer and the
// answer's encoding. call_pipeline.h strings them together. Safe to call from
// several threads at once.
#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

#include "module_loader.h"

namespace host {

enum HostErrorCode {
  kBadRequest = 400,
  kUnauthorized = 401,
  kForbidden = 403,
  kNotFound = 404,
  kMethodNotAllowed = 405,
  kTooLarge = 413,
  kModuleFailed = 500,
};

struct ApiCall {
  std::string api;
  int version = 0;
  std::string method;
  std::string lang;  // "" when the request names none
  std::map<std::string, Json::Value> params;
};

// {"success":false,"error":{"code":CODE,"detail":DETAIL}} for a host error.
Json::Value HostError(int code, const std::string& detail);

// True for an answer that is a host error (its code below 1000).
bool IsHostError(const Json::Value& answer, int* code);

// The HTTP status an answer is sent with: a host error's own code, else 200.
int HttpStatusOf(const Json::Value& answer);

// A parameter VALUE: JSON text, or else the text itself as a JSON string.
// False when it is neither (the text is not valid UTF-8).
bool DecodeValue(const std::string& text, Json::Value* value);

// An ApiCall from text fields (command line, query or form): api, version,
// method, lang, and every other field a parameter. Empty `error` answer on
// success, else the host error to send.
bool DecodeFields(const std::vector<std::pair<std::string, std::string>>& fields, ApiCall* call,
                  Json::Value* error);

// Why the text of a JSON request body may not be decoded at all, or null
// when it may: bytes that are not well-formed UTF-8, or a \u escape of half
// a surrogate pair (which would decode to such bytes). Every JSON body the
// server takes is checked by this before it is parsed, as form fields are
// by DecodeValue.
const char* MalformedJsonText(const std::string& body);

// An ApiCall from a JSON request object {"api","version","method","lang","params"}.
bool DecodeJsonCall(const Json::Value& object, ApiCall* call, Json::Value* error);

// The 404 answer for a call whose row was not found.
Json::Value NotFoundError(FindResult found);

// Calls `row`'s entry function inside a request scope of the call's
// language and returns the envelope of its answer, or a host error (500
// when the module throws or answers other than once).
Json::Value CallModule(const MethodRow& row, const ApiCall& call);

// Resolves and calls, unchecked and unobserved: CallPipeline without
// observers, for tests and benchmarks that need no more.
Json::Value Dispatch(const ModuleSet& modules, const ApiCall& call);

// The answer as one line of JSON, UTF-8 kept as it is.
std::string EncodeAnswer(const Json::Value& answer);

}  // namespace host
