/*
 * Turns a parsed request head into either a route to run or an answer to send at once. DecideHead
 * runs its checks in a fixed order and the first that fails decides the status: target,
 * Authorization and Host counts, Host name, token, route, verb, declared length, stream admission.
 * Along the way it writes client, path, query and principal into the request, where the table's
 * callbacks and the later checks read them. No state is kept between calls.
 */
#include "head_policy.h"

#include <ctype.h>
#include <strings.h>

#include <algorithm>

#include "listen_address.h"
#include "percent_decode.h"

namespace host {
namespace {

bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The host name of a Host header, without its port and brackets.
std::string HostName(const std::string& header) {
  // "[::1]:8080" gives "::1" and "localhost:80" gives "localhost". Two or more colons without
  // brackets are taken as a bare IPv6 address and kept whole, since its last group can't be told
  // from a port.
  if (!header.empty() && header[0] == '[') {
    const std::string::size_type close = header.find(']');
    return close == std::string::npos ? header : header.substr(1, close - 1);
  }
  const std::string::size_type colon = header.find(':');
  if (colon != std::string::npos && header.find(':', colon + 1) == std::string::npos) {
    return header.substr(0, colon);
  }
  return header;
}

bool HostAllowed(const std::string& header, const std::vector<std::string>& allowed,
                 const std::string& local) {
  const std::string name = HostName(header);
  if (name.empty()) return false;
  if (SameNoCase(name, local) || SameNoCase(name, "localhost")) return true;
  for (const std::string& a : allowed) {
    if (SameNoCase(name, a)) return true;
  }
  return false;
}

bool UnderApi(const std::string& path) {
  return path == "/webapi" || path.compare(0, 8, "/webapi/") == 0;
}

bool RouteMatches(const Route& route, const std::string& path) {
  if (route.prefix) return path.compare(0, route.path.size(), route.path) == 0;
  return path == route.path;
}

bool TakesVerb(const Route& route, const std::string& verb) {
  for (const std::string& v : route.verbs) {
    if (v == verb) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The client a trusted proxy forwards for, or the proxy itself when no
// X-Forwarded-For names an IP address last.
std::string ForwardedClient(const HttpRequest& req, const std::string& proxy) {
  std::string last;
  for (const auto& field : req.headers) {
    if (field.first != "x-forwarded-for") continue;
    const std::string::size_type comma = field.second.rfind(',');
    // Each later field replaces the one before, so "a, b" followed by a field "c" leaves "c".
    last = field.second.substr(comma == std::string::npos ? 0 : comma + 1);
  }
  const auto begin = last.find_first_not_of(" \t");
  const auto end = last.find_last_not_of(" \t");
  std::string address;
  if (begin == std::string::npos ||
      !NormalIpAddress(last.substr(begin, end - begin + 1), &address)) {
    return proxy;
  }
  return address;
}

Decision Refuse(HttpResponse answer, bool close) {
  Decision d;
  d.answer_now = true;
  d.answer = std::move(answer);
  d.close = close;
  return d;
}

}  // namespace

Decision DecideHead(const HeadPolicy& policy, const BodyFraming& framing,
                    const std::string& local, HttpRequest* req) {
  int authorizations = 0, hosts = 0;
  for (const auto& field : req->headers) {
    if (field.first == "authorization") ++authorizations;
    if (field.first == "host") ++hosts;
  }
  // Done before the callbacks run, so that authenticate and admit_stream see the forwarded client
  // rather than the proxy.
  if (policy.trusted_proxies != nullptr &&
      std::find(policy.trusted_proxies->begin(), policy.trusted_proxies->end(), req->client) !=
          policy.trusted_proxies->end()) {
    req->client = ForwardedClient(*req, req->client);
  }
  // Content-Length: 0 counts as no body, so a 401, 404 or 405 to such a request can leave the
  // connection open.
  const bool has_body = framing.chunked || (framing.has_length && framing.length > 0);
  // A refusal that leaves a body unread must end the connection.
  const bool close = has_body;

  // The target is split at the first '?' before decoding, so an encoded one stays in the path:
  // "/a%3Fb?c=1" gives path "/a?b" and query "c=1". The query is stored still encoded.
  const std::string::size_type question = req->target.find('?');
  const size_t path_end = question == std::string::npos ? req->target.size() : question;
  if (question != std::string::npos) req->query = req->target.substr(question + 1);
  if (path_end == 0 || req->target[0] != '/' ||
      !PercentDecode(req->target, 0, path_end, Plus::kAsIs, &req->path)) {
    return Refuse(JsonError(400, "malformed request target"), true);
  }
  if (authorizations > 1) return Refuse(JsonError(400, "more than one Authorization header"), true);
  // HTTP/1.0 does not require Host, so version 10 may omit it and then skips the name check below.
  if (hosts > 1 || (hosts == 0 && framing.version >= 11)) {
    return Refuse(JsonError(400, "a request needs exactly one Host header"), true);
  }
  if (hosts == 1 && !HostAllowed(req->Header("host"), policy.allowed_hosts, local) &&
      !(policy.routes.host_allowed && policy.routes.host_allowed(HostName(req->Header("host"))))) {
    return Refuse(JsonError(421, "this server does not answer for that Host"), true);
  }

  const Route* route = nullptr;
  // The first match wins, so a prefix route listed ahead of a longer path hides it.
  for (const Route& r : policy.routes.routes) {
    if (RouteMatches(r, req->path)) {
      route = &r;
      break;
    }
  }
  const bool api = UnderApi(req->path);
  // Paths under /webapi belong to routes there; the page never answers them.
  if (api && route != nullptr && !UnderApi(route->path)) route = nullptr;
  // With no route, an API path still asks for a token: a caller without one gets 401 for an
  // unknown path, and the 404 below is seen only after authentication.
  const bool needs_token = route != nullptr ? route->needs_token : api;
  if (needs_token) {
    AuthResult auth;
    if (policy.routes.authenticate) auth = policy.routes.authenticate(*req);
    if (!auth.ok) {
      HttpResponse answer = JsonError(401, auth.detail);
      answer.headers.emplace_back("WWW-Authenticate", "Bearer");
      return Refuse(std::move(answer), close);
    }
    req->principal = auth.principal;
  }
  if (route == nullptr) {
    return Refuse(api ? JsonError(404, "no such path") : HtmlNotFound(), close);
  }
  if (!TakesVerb(*route, req->method)) {
    HttpResponse answer = JsonError(405, "method " + req->method + " is not allowed here");
    answer.headers.emplace_back("Allow", route->allow.empty() ? Joined(route->verbs) : route->allow);
    return Refuse(std::move(answer), close);
  }
  // Only a declared length can be judged here; a chunked body has none, and the engine's body
  // limit stops it while it is read.
  if (framing.has_length && framing.length > policy.max_body) {
    return Refuse(JsonError(413, "request too large"), true);
  }
  // Asked last, so that a request refused for another reason never reaches admit_stream. An empty
  // string means admitted.
  if (route->stream && policy.routes.admit_stream) {
    const std::string refusal = policy.routes.admit_stream(*req);
    if (!refusal.empty()) {
      HttpResponse answer = JsonError(503, refusal);
      answer.headers.emplace_back("Retry-After", "5");
      return Refuse(std::move(answer), close);
    }
  }
  Decision d;
  d.route = route;
  d.has_body = has_body;
  return d;
}

bool Expects100(const HttpRequest& req) {
  return strcasecmp(req.Header("expect").c_str(), "100-continue") == 0;
}

}  // namespace host
