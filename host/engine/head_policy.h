// What the server does with a request once its head has arrived, decided
// from the head alone, before a byte of the body is read: the Host check,
// the route, authentication, the verb and the declared body size. No I/O and
// no Beast: the engine and the fuzzer's raw-request harness both ask here,
// and the unit tests call it with requests built by hand. Pure apart from
// the table's authenticate callback; safe from several threads at once.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "http_routes.h"

namespace host {

struct HeadPolicy {
  const RouteTable& routes;
  size_t max_body;
  // The names Host may carry besides the connection's own local address.
  const std::vector<std::string>& allowed_hosts;
  // Reverse proxies whose X-Forwarded-For is believed (null: none).
  const std::vector<std::string>* trusted_proxies = nullptr;
};

// How the head says its body comes.
struct BodyFraming {
  unsigned version = 11;   // 10 or 11
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;     // Content-Length when has_length
};

// What to do with a request whose head has arrived.
struct Decision {
  const Route* route = nullptr;  // run it (after its body), unless answer_now
  bool answer_now = false;
  HttpResponse answer;
  bool close = false;     // close the connection after the answer
  bool has_body = false;  // a body follows the head
};

// Decides about `*req`, whose method, target, headers (names in lower case)
// and client are set; fills in its path, query and principal, and for a
// trusted proxy's request the client it forwards for (the last address of
// its X-Forwarded-For fields, the one the proxy itself added; earlier ones
// are the client's to make up). `local` is the address the connection was
// accepted on. A stream route the table's admit_stream refuses is 503.
Decision DecideHead(const HeadPolicy& policy, const BodyFraming& framing,
                    const std::string& local, HttpRequest* req);

// Whether the request asks for "100 Continue" before it sends its body.
bool Expects100(const HttpRequest& req);

}  // namespace host
