// The route table of the HTTP server: what a path answers, to whom, and how.
//
// A route names a path (exact, or a prefix ending in "/"), the verbs it
// takes, whether it needs a token, and either a handler that returns a whole
// answer or a stream handler that writes to a sink for as long as it likes
// (Server-Sent Events). Handlers run on the worker pool, never on the I/O
// threads, so a slow module call blocks only its own request; they must not
// throw (an exception is answered with 500 all the same). A route may also
// offer a try_inline handler, which the I/O thread tries first and which
// hands the request on to the worker pool whenever it would wait.
//
// Adding a route (in host/http_server.cc, BuildRoutes):
//
//   Route r;
//   r.path = "/webapi/activity";
//   r.verbs = {"GET"};
//   r.handler = [](const HttpRequest& req) {
//     return JsonAnswer(200, data);   // the host's JSON form is the caller's
//   };
//   table.routes.push_back(std::move(r));
//
// A handler's answer of over 1 KB of text is sent gzip-compressed when the
// request's Accept-Encoding takes it (compression.h), on the worker.
//
// The engine answers itself, before any handler runs: 421 for a Host that is
// not allowed, 400 for a malformed request or two Authorization headers, 401
// when the route needs a token and authentication fails (the body is never
// read then), 404/405 (with Allow) in the JSON error form for /webapi paths,
// 413 and 431 for bodies and heads over the limits, 503 with Retry-After when
// the worker pool's queue is full. Every answer gets the security headers.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "completion.h"

namespace host {

// Who a request comes from, as authentication found it.
struct Principal {
  std::string role;     // "admin", "viewer"; "" when not authenticated
  std::string session;  // an identifier of the session or token; never the token itself
  // Who: the Unix account of a password sign-in, "token" for a token file's
  // token, "" for a sign-in code's session.
  std::string user;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path without the query
  std::string query;   // the raw text after '?', "" when none
  // Header fields in arrival order, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client;  // the peer's address, e.g. "127.0.0.1"
  Principal principal;
  // The serial of the connection it came on: connections are numbered from
  // 1 in the order this process accepted them (LastAcceptedConnection()), so
  // a request whose serial is above a mark taken at some moment came on a
  // connection accepted after it. 0 for a request not from a connection.
  uint64_t connection = 0;

  // The first value of header `lower_name`, "" when absent.
  const std::string& Header(const std::string& lower_name) const;
  bool HasHeader(const std::string& lower_name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields
  std::string body;
  // What the handler made the body from, when freeing it is worth doing
  // after the answer is on its way rather than before (a large answer's
  // values): the engine lets go of it once it has handed the answer to the
  // connection. Never part of what is sent.
  std::shared_ptr<const void> retired;
  // The connection ends after this answer (sent with "Connection: close"),
  // so that the client's next request opens a new one.
  bool close = false;
  // Set by a handler whose answer comes later (a call that may wait long,
  // run off the worker pool): the rest of this answer is not sent; the
  // engine gives the completion its connection, and the answer given
  // through it is sent as a handler's answer would be, on the connection's
  // strand. The connection reads no further request meanwhile.
  std::shared_ptr<Completion<HttpResponse>> later;
};

// Where a stream handler writes its output. Thread-safe; every call may come
// from any thread, including after the client has gone (then they do nothing
// and Open() is false). Output the client does not take is buffered up to a
// bound (kMaxUnsent); beyond it the client is dropped.
class StreamSink {
 public:
  static constexpr size_t kMaxUnsent = 1 << 20;
  virtual ~StreamSink() = default;
  // Queues bytes for the client, as they are (an SSE event is
  // "id: 1\nevent: x\ndata: {...}\n\n"). False once the stream is closed.
  virtual bool Write(std::string bytes) = 0;
  // Ends the stream and the connection.
  virtual void Close() = 0;
  virtual bool Open() const = 0;
  // `on_close` runs once, on some thread, when the stream ends for any
  // reason (the client left, Close(), dropped as too slow, server stop); at
  // once if it has ended already.
  virtual void OnClose(std::function<void()> on_close) = 0;
};

struct Route {
  std::string path;     // "/webapi", or a prefix "/static/" when prefix is true
  bool prefix = false;
  std::vector<std::string> verbs = {"GET"};
  // The Allow header of the engine's 405 for a verb not in `verbs`; "" for
  // `verbs` joined. For a route that takes a verb only to refuse it itself.
  std::string allow;
  bool needs_token = true;
  // Exactly one of the two is set.
  std::function<HttpResponse(const HttpRequest&)> handler;
  // May be set beside `handler`: tried first, on the I/O thread, for a
  // request whose body is at most kMaxInlineBody. It answers into its
  // second argument and returns true, or returns false having left nothing
  // anyone can see (no log line, no count), and the request goes to
  // `handler` on a worker as ever. It must never wait (no lock another
  // holder may keep for long, no disk, no daemon): while it runs, the
  // connection's thread serves no other connection.
  std::function<bool(const HttpRequest&, HttpResponse*)> try_inline;
  // A streaming answer: the engine has sent "200" with `stream_content_type`
  // and the headers when this is called; write to the sink from any thread.
  std::function<void(const HttpRequest&, std::shared_ptr<StreamSink>)> stream;
  std::string stream_content_type = "text/event-stream";
};

// The largest body of a request that a route's try_inline is tried for.
constexpr size_t kMaxInlineBody = 4096;

// The outcome of authentication: ok with a principal, or the 401 detail.
struct AuthResult {
  bool ok = false;
  Principal principal;
  std::string detail = "not authenticated";
};

struct RouteTable {
  std::vector<Route> routes;  // the first match wins
  // Decides who a request is from, on the I/O thread before its body is
  // read: must be quick (no file I/O beyond a cache) and thread-safe.
  std::function<AuthResult(const HttpRequest&)> authenticate;
  // Asked before a stream route starts, on the I/O thread (quick, no
  // waiting): "" to open it, else the detail of a 503 with Retry-After (too
  // many streams of this client or in all). May be empty: every stream is
  // opened.
  std::function<std::string(const HttpRequest&)> admit_stream;
  // Told of every answer the engine gives itself (401, 404, 405, 413, 503
  // ...), for the access log; runs on an I/O thread, must be quick. May be
  // empty.
  std::function<void(const HttpRequest&, const HttpResponse&)> on_refused;
  // Told the status of every answer the engine sends: its own refusals, the
  // handlers' answers and the streams' heads (and the 503 of a connection
  // past the limit). Runs on an I/O thread or a worker; must be quick and
  // thread-safe. May be empty.
  std::function<void(int status)> on_sent;
  // Asked, on the I/O thread, for a Host name (without port or brackets)
  // that neither the connection's address nor the engine's names allow:
  // true to take it. For names that change while the server runs (a file
  // read again on reload); quick and thread-safe. May be empty.
  std::function<bool(const std::string& host_name)> host_allowed;
};

// {"success":false,"error":{"code":status,"detail":detail}} with status.
HttpResponse JsonError(int status, const std::string& detail);

// The static pages' 404: a small HTML page.
HttpResponse HtmlNotFound();

// `route`'s answer to `request`; a handler that throws answers 500.
HttpResponse RunHandler(const Route& route, const HttpRequest& request);

}  // namespace host
