// The wire form of answers: the very bytes Beast's own serializer writes for
// the same message, with the head and the body apart.
#include "wire.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

namespace {

namespace http = boost::beast::http;
using host::HttpResponse;

// The answer as the server wrote it with Beast's message and serializer.
std::string BeastBytes(HttpResponse response, bool head, bool keep_alive, unsigned version) {
  // The response is taken by value, so these additions leave the caller's copy alone. Order counts
  // because the test compares bytes: the handler's own headers come first, then these three.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back(
      "Content-Security-Policy",
      "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  bool cache = false;
  // The name must match in exactly this spelling. With the handler's "max-age=60" no second field
  // is added; otherwise "no-store" goes in after the fixed headers.
  for (const auto& field : response.headers) cache = cache || field.first == "Cache-Control";
  if (!cache) response.headers.emplace_back("Cache-Control", "no-store");
  http::response<http::string_body> out;
  // Only 10 selects HTTP/1.0; any other number is written as HTTP/1.1.
  out.version(version == 10 ? 10 : 11);
  out.result(static_cast<unsigned>(response.status));
  if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (const auto& field : response.headers) out.insert(field.first, field.second);
  if (head) {
    // A HEAD answer announces the length a GET would have but carries no body: the 5000-byte case
    // gives Content-Length 5000 and nothing after the head.
    out.content_length(response.body.size());
  } else {
    out.body() = std::move(response.body);
    // This derives Content-Length from the body, so it must follow the move; an empty body gives
    // 0.
    out.prepare_payload();
  }
  // The result depends on the version set above: HTTP/1.1 needs a Connection field only to close,
  // HTTP/1.0 only to stay open.
  out.keep_alive(keep_alive);
  std::ostringstream text;
  text << out;
  return text.str();
}

TEST(WireTest, AnswersAreTheBytesBeastWrites) {
  struct Case {
    const char* what;
    int status;
    std::string type, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool head, keep_alive;
    unsigned version;
  };
  const std::string json = "{\"success\":true,\"data\":{}}\n";
  const std::vector<Case> kCases = {
      {"a call's answer", 200, "application/json; charset=utf-8", json, {}, false, true, 11},
      {"closing", 200, "application/json; charset=utf-8", json, {}, false, false, 11},
      {"HTTP/1.0 kept alive", 200, "text/plain", "x", {}, false, true, 10},
      {"HTTP/1.0 closing", 200, "text/plain", "x", {}, false, false, 10},
      {"HEAD", 200, "text/html; charset=utf-8", std::string(5000, 'h'), {}, true, true, 11},
      {"an empty body", 200, "", "", {}, false, true, 11},
      {"405 with Allow", 405, "application/json; charset=utf-8", json, {{"Allow", "GET, POST"}},
       false, true, 11},
      {"401 with its challenge", 401, "application/json; charset=utf-8", json,
       {{"WWW-Authenticate", "Bearer"}}, false, false, 11},
      {"the handler's Cache-Control", 200, "text/css", "a{}",
       {{"Cache-Control", "max-age=60"}, {"ETag", "\"abc\""}}, false, true, 11},
      {"421", 421, "application/json; charset=utf-8", json, {}, false, false, 11},
      {"431", 431, "application/json; charset=utf-8", json, {}, false, false, 11},
      {"503 busy", 503, "application/json; charset=utf-8", json, {{"Retry-After", "1"}}, false,
       true, 11},
      {"204", 204, "", "", {}, false, true, 11},
      {"304", 304, "", "", {{"ETag", "\"abc\""}}, false, true, 11},
      {"HEAD of a 304", 304, "", "", {}, true, true, 11},
  };
  for (const Case& c : kCases) {
    HttpResponse response;
    response.status = c.status;
    response.content_type = c.type;
    response.body = c.body;
    response.headers = c.headers;
    // ToWire gets the response without the fixed headers, so it must add them itself to match.
    const host::WireAnswer wire = host::ToWire(response, c.head, c.keep_alive, c.version);
    EXPECT_EQ(wire.head + wire.body, BeastBytes(response, c.head, c.keep_alive, c.version))
        << c.what;
    // The joined comparison above cannot tell where head and body were split; this check and the
    // next pin the split to just after the blank line.
    EXPECT_EQ(wire.head.substr(wire.head.size() - 4), "\r\n\r\n") << c.what;
    EXPECT_EQ(wire.body, c.head ? "" : c.body) << c.what << ": the body is apart from the head";
  }
}

}  // namespace
