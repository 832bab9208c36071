#include "wire.h"

#include <strings.h>

#include <charconv>
#include <string_view>

#include <ostream>  // before Beast: its string_view header needs it

#include <boost/beast/http/status.hpp>

namespace host {
namespace {

// The fields every answer carries, as they are written.
constexpr char kCommonFields[] =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'\r\n";
// What an answer over HTTPS tells the browser: this name is HTTPS-only for a
// year. Not for subdomains, which need not be this server's.
constexpr char kHstsField[] = "Strict-Transport-Security: max-age=31536000\r\n";
// An answer that does not say how it may be cached may not be.
constexpr char kDefaultCacheControl[] = "no-store";

void AppendField(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ", 2);
  out->append(value);
  out->append("\r\n", 2);
}

void AppendStatusLine(std::string* out, unsigned version, int status) {
  // Both literals are 9 characters long, which the count relies on.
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

WireAnswer ToWire(HttpResponse response, bool head_request, bool keep_alive, unsigned version,
                  bool https) {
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
  // The common fields after the answer's own.
  head.append(kCommonFields, sizeof(kCommonFields) - 1);
  if (https) head.append(kHstsField, sizeof(kHstsField) - 1);
  if (!has_cache_control) AppendField(&head, "Cache-Control", kDefaultCacheControl);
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

std::string StreamHead(const Route& route, unsigned version, bool https) {
  std::string text = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  AppendField(&text, "Content-Type", route.stream_content_type);
  text += kCommonFields;
  if (https) text += kHstsField;
  AppendField(&text, "Cache-Control", kDefaultCacheControl);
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
