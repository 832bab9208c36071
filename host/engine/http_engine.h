// The event-driven HTTP/1.1 server under qiro-webapi serve: a few I/O
// threads (Boost.Beast over Asio) read and write every connection without
// blocking, and a bounded worker pool runs the route handlers.
//
// What it guarantees, whatever the clients do:
// - TCP_NODELAY, keep-alive with an idle timeout, pipelined requests
//   answered in order, a listen backlog of 1,024;
// - a head over max_head is 431, a body over max_body 413 (chunked too);
//   a request that needs a token and has none is answered 401 without its
//   body being read;
// - a head must arrive within head_seconds of its first byte and a body
//   within body_seconds, or only that connection is closed;
// - beyond max_connections, or beyond max_connections_per_client from one
//   address, or beyond a quarter of max_connections from one /24 or /64
//   network (a trusted proxy's excepted; see connection_quota.h), a new
//   connection gets 503 and is closed, so that no one address or network
//   can take the others' place;
// - a request from a trusted proxy's address is from the address its
//   X-Forwarded-For names last (what the proxy saw);
// - when the worker queue is full a request gets 503 with Retry-After.
//
// A route may offer a try_inline handler (http_routes.h): the I/O thread
// tries it first, where it answers a short read without the hand-off to a
// worker and back, and hands the request to the pool whenever it would
// wait.
//
// Each connection lives on its own strand: every read, write, timer and
// close of it runs there, and nothing else touches its socket. A worker
// hands its answer, already in wire form, back to the strand, which writes
// it through the connection's one write path: a bounded queue of answers in
// request order (pipelined requests are read ahead while earlier answers
// are written, up to kMaxQueuedAnswers). Every time limit is an Asio timer
// of the connection.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "http_routes.h"

namespace host {

// Answers of one connection waiting to be written; reading stops while this
// many wait (a client that pipelines and does not read).
constexpr size_t kMaxQueuedAnswers = 8;

struct EngineLimits {
  size_t max_head = 16 * 1024;
  size_t max_body = 1 << 20;
  double idle_seconds = 30;  // between requests of a keep-alive connection
  double head_seconds = 10;  // from the first byte of a head to its end
  double body_seconds = 30;  // for the whole body
  size_t max_connections = 4096;
  size_t max_connections_per_client = 256;
  // Addresses of reverse proxies whose X-Forwarded-For is believed.
  std::vector<std::string> trusted_proxies;
  size_t io_threads = 0;  // 0: from the number of cores
  size_t workers = 0;     // 0: from the number of cores
  size_t max_queued = 1024;
  double stop_seconds = 10;  // how long requests in flight may take at stop
  // Whether routes' try_inline handlers are tried on the I/O threads
  // (http_routes.h); off, every request goes to the worker pool.
  bool inline_calls = true;
};

// The serial of the last connection accepted by any engine of this process
// (0 before the first); see HttpRequest::connection. Thread-safe.
uint64_t LastAcceptedConnection();

class HttpEngine {
 public:
  // `allowed_hosts`: the names Host may carry besides the connection's own
  // local address (the listen address, "localhost", --allow-host names).
  HttpEngine(RouteTable routes, EngineLimits limits, std::vector<std::string> allowed_hosts);
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Binds and listens on `address` (an IP address) and `port` (0: any);
  // false with *error when it cannot.
  bool Listen(const std::string& address, int port, int* bound_port, std::string* error);
  // Serves until Stop(), then lets the requests in flight finish (at most
  // stop_seconds) and returns whether they all did; returns at once if
  // Stop() came first.
  bool Run();
  // Stops accepting and ends Run(). Thread-safe; may be called at any time,
  // before Run() included; async-signal-safe it is not.
  void Stop();
  // Every connection speaks TLS with `context` (tls_context.h). Called
  // before Run, at most once; without it connections are plain HTTP.
  void UseTls(std::unique_ptr<boost::asio::ssl::context> context);
  // The connections open now. Thread-safe.
  size_t OpenConnections() const;
  // Closes every connection accepted up to serial `accepted_up_to`
  // (LastAcceptedConnection()) that waits for its next request (keep-alive
  // between requests), so that each of their clients opens a new one for
  // the next. Connections reading a request, waiting for an answer, or
  // streaming are left alone. Thread-safe; returns before they are closed.
  void CloseIdleConnections(uint64_t accepted_up_to);
  // Streams closed since the start because their reader fell more than
  // StreamSink::kMaxUnsent behind. Thread-safe.
  uint64_t DroppedStreams() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace host
