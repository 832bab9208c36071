// Fuzzes the host's own decoding with the service module loaded: query and
// form text, JSON bodies and batches, Accept-Language headers, through the
// function the HTTP server answers with.
//
// The first byte chooses: 0 fields ("a=b&c=d", decoded as the server
// decodes them), 1 a JSON body, 2 an Accept-Language header for a
// "get" call, 3 raw HTTP bytes (pipelined requests) through the server's
// own request parsing and route table; the rest is the input. The byte's
// higher bits pick who asks and by which verb for 0 and 1.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz_support.h"
#include "json_strict.h"
#include "routes.h"
#include "live_state.h"
#include "module_loader.h"
#include "raw_requests.h"
#include "web_request.h"

namespace {

host::ModuleSet* g_modules = nullptr;
host::RouteTable* g_routes = nullptr;

[[noreturn]] void Fail(const char* what, const Json::Value& answer) {
  fprintf(stderr, "%s: %s\n", what, answer.toStyledString().c_str());
  abort();
}

// {"success":true,"data":...} or {"success":false,"error":{"code":int,"detail":...}}
void CheckAnswer(const Json::Value& answer) {
  if (!answer.isObject() || !answer["success"].isBool()) Fail("no success member", answer);
  if (answer["success"].asBool()) {
    if (!answer.isMember("data") || answer.size() != 2) Fail("bad success answer", answer);
    return;
  }
  const Json::Value& error = answer["error"];
  if (answer.size() != 2 || !error.isObject() || !error["code"].isInt() ||
      !error.isMember("detail") || error.size() != 2) {
    Fail("bad error answer", answer);
  }
  if (error["code"].asInt() < 1000 && !error["detail"].isString()) {
    Fail("host error without a text", answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::MakeRoot();
  static host::ModuleSet modules;
  std::string error;
  if (!modules.Load({QIRO_FUZZ_MODULE_PATH}, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    abort();
  }
  g_modules = &modules;
  // The server's own table with its live state under the fuzz root (not
  // started: no viewer token, no watcher thread), so the event stream and
  // the activity record are reached too.
  static host::LiveState live(modules);
  static host::RouteTable routes =
      host::BuildRoutes(modules, "fuzz", "", nullptr, nullptr, &live, nullptr);
  g_routes = &routes;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 4 == 3) {
    // Every answer is a whole HTTP response with a known status.
    for (const std::string& raw : host::AnswerRawRequests(*g_routes, host::EngineLimits(), {}, text)) {
      const int status = raw.size() > 12 && raw.compare(0, 9, "HTTP/1.1 ") == 0
                             ? atoi(raw.c_str() + 9)
                             : (raw.compare(0, 9, "HTTP/1.0 ") == 0 ? atoi(raw.c_str() + 9) : 0);
      if (status < 200 || status > 599) Fail("not an HTTP answer", Json::Value(raw.substr(0, 64)));
      if (raw.find("\r\nX-Content-Type-Options: nosniff\r\n") == std::string::npos) {
        Fail("answer without the security headers", Json::Value(raw.substr(0, 200)));
      }
    }
    return 0;
  }
  host::WebAnswer answer;
  // The first byte also picks who asks and how, so that the role and verb
  // checks see every request form too.
  static const host::CallPipeline pipeline(*g_modules);
  host::Origin origin;
  origin.checked = true;
  origin.role = (data[0] / 4) % 2 ? host::Role::kViewer : host::Role::kAdmin;
  static const char* const kVerbs[] = {"POST", "GET", "HEAD"};
  origin.verb = kVerbs[(data[0] / 8) % 3];
  switch (data[0] % 4) {
    case 0: {
      std::vector<std::pair<std::string, std::string>> fields;
      if (!host::ParseUrlEncoded(text, &fields)) return 0;
      answer = host::AnswerFields(pipeline, fields, "", origin);
      break;
    }
    case 1:
      answer = host::AnswerJsonBody(pipeline, text, "", origin);
      break;
    default: {
      const std::string lang = host::LanguageFromAcceptHeader(text);
      if (!lang.empty() && lang != "en" && lang != "de") Fail("language without texts", Json::Value(lang));
      answer = host::AnswerJsonBody(
          pipeline, R"({"api":"QIRO.Core.Service","version":1,"method":"get"})", lang,
          host::Origin());
    }
  }
  if (answer.body.isNull()) {
    // A batch: its answers are only in the text.
    Json::Value batch;
    if (!qiro::ParseJsonStrict(answer.text, &batch) || !batch.isArray()) {
      Fail("batch text", Json::Value(answer.text.substr(0, 200)));
    }
    if (answer.http_status != 200) Fail("batch status", batch);
    for (const Json::Value& one : batch) CheckAnswer(one);
  } else {
    if (answer.text != host::EncodeAnswer(answer.body)) Fail("text is not the body", answer.body);
    CheckAnswer(answer.body);
    int code = 0;
    const int expected = host::IsHostError(answer.body, &code) ? code : 200;
    if (answer.http_status != expected) Fail("status does not match", answer.body);
    if ((answer.http_status == 405) != !answer.allow.empty()) Fail("Allow without 405", answer.body);
  }
  return 0;
}
