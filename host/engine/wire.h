// The wire form of the server's answers: the head as the bytes that go out
// (status line, fields, the security headers every answer carries,
// Content-Length, Connection), with the body kept apart so that it is
// written as it is, never copied into one buffer with the head. The bytes
// are those Beast's serializer writes for the same message. Pure functions;
// safe from any thread.
#pragma once

#include <string>

#include "http_routes.h"

namespace host {

struct WireAnswer {
  std::string head;
  std::string body;  // empty for an answer to HEAD
};

// `response` as it goes out for a request of HTTP/1.`version % 10` (10 or
// 11); `head_request` for HEAD (the body's length is given, not the body).
// With `https`, the answer also carries Strict-Transport-Security, so that
// a browser that trusts the certificate never tries plain HTTP again.
WireAnswer ToWire(HttpResponse response, bool head_request, bool keep_alive, unsigned version,
                  bool https = false);

// The head of a streaming answer (200, the route's content type, the
// security headers, no length: the stream ends with the connection).
std::string StreamHead(const Route& route, unsigned version, bool https = false);

// 503 with Retry-After, for a full worker queue.
HttpResponse Busy();

}  // namespace host
