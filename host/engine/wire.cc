#include "wire.h"

#include <strings.h>

#include <charconv>

#include <ostream>  // before Beast: its string_view header needs it

#include <boost/beast/http/status.hpp>

namespace host {
namespace {

constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

bool HasField(const HttpResponse& response, const char* name) {
  for (const auto& field : response.headers) {
    if (strcasecmp(field.first.c_str(), name) == 0) return true;
  }
  return false;
}

// The headers every answer carries.
void AddCommonHeaders(HttpResponse* response) {
  response->headers.emplace_back("X-Content-Type-Options", "nosniff");
  response->headers.emplace_back("Referrer-Policy", "no-referrer");
  response->headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  if (!HasField(*response, "Cache-Control")) {
    response->headers.emplace_back("Cache-Control", "no-store");
  }
}

void AppendField(std::string* out, const std::string& name, const std::string& value) {
  out->append(name);
  out->append(": ", 2);
  out->append(value);
  out->append("\r\n", 2);
}

void AppendStatusLine(std::string* out, unsigned version, int status) {
  out->append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ", 9);
  char digits[16];
  out->append(digits, std::to_chars(digits, digits + sizeof(digits), status).ptr);
  out->push_back(' ');
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out->append(reason.data(), reason.size());
  out->append("\r\n", 2);
}

}  // namespace

WireAnswer ToWire(HttpResponse response, bool head_request, bool keep_alive, unsigned version) {
  version = version == 10 ? 10 : 11;
  WireAnswer out;
  std::string& head = out.head;
  head.reserve(384 + response.content_type.size() + 64 * response.headers.size());
  AppendStatusLine(&head, version, response.status);
  if (!response.content_type.empty()) AppendField(&head, "Content-Type", response.content_type);
  bool has_cache_control = false;
  for (const auto& field : response.headers) {
    AppendField(&head, field.first, field.second);
    if (strcasecmp(field.first.c_str(), "Cache-Control") == 0) has_cache_control = true;
  }
  // The common headers as AddCommonHeaders adds them, after the answer's
  // own, written straight into the head.
  static const std::string kCommon = [] {
    HttpResponse common;
    AddCommonHeaders(&common);
    std::string text;
    for (const auto& field : common.headers) {
      if (field.first != "Cache-Control") AppendField(&text, field.first, field.second);
    }
    return text;
  }();
  head.append(kCommon);
  if (!has_cache_control) AppendField(&head, "Cache-Control", "no-store");
  char length[24];
  const std::to_chars_result end =
      std::to_chars(length, length + sizeof(length), response.body.size());
  head.append("Content-Length: ", 16);
  head.append(length, end.ptr);
  head.append("\r\n", 2);
  if (version == 11 && !keep_alive) AppendField(&head, "Connection", "close");
  if (version == 10 && keep_alive) AppendField(&head, "Connection", "keep-alive");
  head.append("\r\n", 2);
  if (!head_request) out.body = std::move(response.body);
  return out;
}

std::string StreamHead(const Route& route, unsigned version) {
  HttpResponse head;
  AddCommonHeaders(&head);
  std::string text = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  text += "Content-Type: " + route.stream_content_type + "\r\n";
  for (const auto& field : head.headers) text += field.first + ": " + field.second + "\r\n";
  // The stream ends with the connection.
  text += "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
  return text;
}

HttpResponse Busy() {
  HttpResponse response = JsonError(503, "the server is busy; try again shortly");
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

}  // namespace host
