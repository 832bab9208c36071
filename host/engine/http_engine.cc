#include "http_engine.h"

#include <errno.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "dispatch.h"
#include "mutex.h"
#include "worker_pool.h"

namespace host {

const std::string& HttpRequest::Header(const std::string& lower_name) const {
  static const std::string kNone;
  for (const auto& field : headers) {
    if (field.first == lower_name) return field.second;
  }
  return kNone;
}

bool HttpRequest::HasHeader(const std::string& lower_name) const {
  for (const auto& field : headers) {
    if (field.first == lower_name) return true;
  }
  return false;
}

HttpResponse HtmlNotFound() {
  HttpResponse response;
  response.status = 404;
  response.content_type = "text/html; charset=utf-8";
  response.body =
      "<!DOCTYPE html>\n<html><head><title>Not found</title></head>"
      "<body><h1>Not found</h1></body></html>\n";
  return response;
}

HttpResponse JsonError(int status, const std::string& detail) {
  HttpResponse response;
  response.status = status;
  response.body = EncodeAnswer(HostError(status, detail)) + "\n";
  return response;
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Parser = http::request_parser<http::string_body>;
using BeastResponse = http::response<http::string_body>;

constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

std::chrono::steady_clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding of a path; false for a malformed escape.
bool DecodePath(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]);
    const int lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The host name of a Host header, without its port and brackets.
std::string HostName(const std::string& header) {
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
  const std::string name = Lower(HostName(header));
  if (name.empty()) return false;
  if (name == Lower(local) || name == "localhost") return true;
  for (const std::string& a : allowed) {
    if (name == Lower(a)) return true;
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

BeastResponse ToBeast(HttpResponse response, bool head, bool keep_alive, unsigned version) {
  AddCommonHeaders(&response);
  BeastResponse out;
  out.version(version == 10 ? 10 : 11);
  out.result(static_cast<unsigned>(response.status));
  if (!response.content_type.empty()) out.set(http::field::content_type, response.content_type);
  for (const auto& field : response.headers) out.insert(field.first, field.second);
  if (head) {
    out.content_length(response.body.size());
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  out.keep_alive(keep_alive);
  return out;
}

// The bytes Beast would write for `response`, in one string.
std::string Flattened(BeastResponse& response) {
  std::string out;
  out.reserve(response.body().size() + 512);
  http::response_serializer<http::string_body> serializer{response};
  beast::error_code ec;
  do {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      size_t used = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(piece.data()), piece.size());
        used += piece.size();
      }
      serializer.consume(used);
    });
  } while (!ec && !serializer.is_done());
  return out;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t NsAfter(double seconds) {
  return NowNs() + static_cast<int64_t>(seconds * 1e9);
}

HttpResponse Busy() {
  HttpResponse response = JsonError(503, "the server is busy; try again shortly");
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

// Sends what the socket takes of `bytes` at once, without waiting; `*sent`
// is how much went. False when the connection failed.
bool SendNow(int fd, const std::string& bytes, size_t* sent) {
  while (*sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + *sent, bytes.size() - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

HttpResponse RunHandler(const Route& route, const HttpRequest& request) {
  try {
    return route.handler(request);
  } catch (...) {
    return JsonError(500, "internal error");
  }
}

struct Context {
  const RouteTable& routes;
  const EngineLimits& limits;
  const std::vector<std::string>& allowed_hosts;
};

// What to do with a request whose head has arrived.
struct Decision {
  const Route* route = nullptr;  // run it (after its body), unless answer_now
  bool answer_now = false;
  HttpResponse answer;
  bool close = false;     // close the connection after the answer
  bool has_body = false;  // a body follows the head
};

Decision Refuse(HttpResponse answer, bool close) {
  Decision d;
  d.answer_now = true;
  d.answer = std::move(answer);
  d.close = close;
  return d;
}

// Everything decided from the head alone, before a byte of the body is read.
Decision DecideHead(const Context& ctx, const Parser& parser, const std::string& client,
                    const std::string& local, HttpRequest* req) {
  const auto& msg = parser.get();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->client = client;
  int authorizations = 0, hosts = 0;
  for (const auto& field : msg) {
    req->headers.emplace_back(Lower(std::string(field.name_string())), std::string(field.value()));
    if (req->headers.back().first == "authorization") ++authorizations;
    if (req->headers.back().first == "host") ++hosts;
  }
  const bool has_body =
      parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  // A refusal that leaves a body unread must end the connection.
  const bool close = has_body;

  const std::string::size_type question = req->target.find('?');
  const std::string raw_path = req->target.substr(0, question);
  if (question != std::string::npos) req->query = req->target.substr(question + 1);
  if (raw_path.empty() || raw_path[0] != '/' || !DecodePath(raw_path, &req->path)) {
    return Refuse(JsonError(400, "malformed request target"), true);
  }
  if (authorizations > 1) return Refuse(JsonError(400, "more than one Authorization header"), true);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) {
    return Refuse(JsonError(400, "a request needs exactly one Host header"), true);
  }
  if (hosts == 1 && !HostAllowed(req->Header("host"), ctx.allowed_hosts, local)) {
    return Refuse(JsonError(421, "this server does not answer for that Host"), true);
  }

  const Route* route = nullptr;
  for (const Route& r : ctx.routes.routes) {
    if (RouteMatches(r, req->path)) {
      route = &r;
      break;
    }
  }
  const bool api = UnderApi(req->path);
  // Paths under /webapi belong to routes there; the page never answers them.
  if (api && route != nullptr && !UnderApi(route->path)) route = nullptr;
  const bool needs_token = route != nullptr ? route->needs_token : api;
  if (needs_token) {
    AuthResult auth;
    if (ctx.routes.authenticate) auth = ctx.routes.authenticate(*req);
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
  if (parser.content_length() && *parser.content_length() > ctx.limits.max_body) {
    return Refuse(JsonError(413, "request too large"), true);
  }
  Decision d;
  d.route = route;
  d.has_body = has_body;
  return d;
}

bool Expects100(const HttpRequest& req) {
  return strcasecmp(req.Header("expect").c_str(), "100-continue") == 0;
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

}  // namespace

class HttpEngine::Impl {
 public:
  class Session;
  class Sink;

  Impl(RouteTable routes, EngineLimits limits, std::vector<std::string> allowed_hosts)
      : routes_(std::move(routes)),
        limits_(Completed(limits)),
        allowed_(std::move(allowed_hosts)),
        iocs_(MakeContexts(limits_.io_threads)),
        acceptor_(*iocs_[0]),
        retry_timer_(*iocs_[0]),
        sweep_timer_(*iocs_[0]),
        pool_(limits_.workers, limits_.max_queued) {}

  // One context a thread, each run by that thread alone: a connection stays
  // on one thread, and a worker's answer wakes that thread only, instead of
  // every I/O thread contending for one shared queue.
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(size_t count) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (size_t i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    return contexts;
  }

  static EngineLimits Completed(EngineLimits limits) {
    // The cores this process may run on (taskset, cgroups), not the machine's.
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
      cores = static_cast<size_t>(CPU_COUNT(&allowed));
    }
    // An I/O thread a core, up to four: on four pinned cores, two I/O threads
    // were the bottleneck of small answers (42-68k r/s against 110k with
    // four, the listing unchanged), since parsing heads and writing answers
    // is most of a small request's work.
    if (limits.io_threads == 0) limits.io_threads = std::min<size_t>(4, cores);
    if (limits.workers == 0) limits.workers = std::max<size_t>(4, cores);
    // Every connection is a descriptor: stay below what the process may open.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
      }
      if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 128 &&
          limits.max_connections > files.rlim_cur - 64) {
        limits.max_connections = files.rlim_cur - 64;
      }
    }
    return limits;
  }

  bool Listen(const std::string& address, int port, int* bound_port, std::string* error) {
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    if (ec) {
      *error = address + " is not an IP address";
      return false;
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(1024, ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
    *bound_port = acceptor_.local_endpoint(ec).port();
    return true;
  }

  size_t OpenConnections();
  bool Run() {
    DoAccept();
    Sweep();
    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (const auto& ioc : iocs_) {
      guards.push_back(net::make_work_guard(*ioc));
      threads.emplace_back([&ioc] { ioc->run(); });
    }
    const auto deadline = [this] {
      qiro::MutexLock lock(&mu_);
      while (!stopping_.load()) WaitOn(&changed_, &mu_);
      return std::chrono::steady_clock::now() + Seconds(limits_.stop_seconds);
    }();
    {
      qiro::MutexLock lock(&mu_);
      while (!sessions_.empty() && std::chrono::steady_clock::now() < deadline) {
        WaitOnUntil(&changed_, &mu_, deadline);
      }
    }
    pool_.Stop();
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    const bool idle = pool_.WaitIdle(left > 0 ? left : 0);
    guards.clear();
    for (const auto& ioc : iocs_) ioc->stop();
    for (std::thread& t : threads) t.join();
    return idle;
  }

  void Stop() {
    {
      qiro::MutexLock lock(&mu_);
      if (stopping_.exchange(true)) return;
    }
    changed_.SignalAll();
    net::post(*iocs_[0], [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      retry_timer_.cancel();
      for (const std::shared_ptr<Session>& s : Sessions()) StopIfIdle(s);
    });
  }

  bool Stopping() const { return stopping_.load(); }

  void Remove(Session* session) {
    {
      qiro::MutexLock lock(&mu_);
      sessions_.erase(session);
    }
    changed_.SignalAll();
  }

  const Context& ctx() const { return ctx_; }
  const EngineLimits& limits() const { return limits_; }
  WorkerPool& pool() { return pool_; }
  void Refused(const HttpRequest& req, const HttpResponse& answer) {
    if (routes_.on_refused) routes_.on_refused(req, answer);
  }

 private:
  void DoAccept();
  void OnAccept(tcp::socket socket);
  // Closes, on their own threads, the connections whose deadline kept for
  // the sweep has passed: those whose answer a worker sent itself.
  void Sweep();
  static void StopIfIdle(const std::shared_ptr<Session>& session);
  std::vector<std::shared_ptr<Session>> Sessions() {
    std::vector<std::shared_ptr<Session>> out;
    qiro::MutexLock lock(&mu_);
    for (const auto& entry : sessions_) {
      if (std::shared_ptr<Session> s = entry.second.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  const RouteTable routes_;
  const EngineLimits limits_;
  const std::vector<std::string> allowed_;
  const Context ctx_{routes_, limits_, allowed_};
  qiro::Mutex mu_;
  qiro::CondVar changed_{&mu_};
  std::map<Session*, std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  // Set under mu_ (so that a waiter on changed_ sees it), read without it
  // on every request.
  std::atomic<bool> stopping_{false};
  // Destroyed in reverse: the pool's threads are joined first, while the
  // I/O context their jobs post to still exists.
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  size_t next_context_ = 0;  // where the next connection goes; the acceptor's thread only
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  net::steady_timer sweep_timer_;
  WorkerPool pool_;
};

// The output side of a streaming answer. The session writes what is queued,
// one piece at a time, on its strand.
class HttpEngine::Impl::Sink : public StreamSink {
 public:
  Sink(std::weak_ptr<Session> session, std::string head) : session_(std::move(session)) {
    unsent_ = head.size();
    queue_.push_back(std::move(head));
  }

  bool Write(std::string bytes) override;
  void Close() override { End(true); }
  bool Open() const override {
    qiro::MutexLock lock(&mu_);
    return open_;
  }
  void OnClose(std::function<void()> on_close) override {
    {
      qiro::MutexLock lock(&mu_);
      if (open_) {
        on_close_.push_back(std::move(on_close));
        return;
      }
    }
    on_close();
  }

  // Starts writing what is queued.
  void Kick();
  // The next piece to write; false when there is none (writing pauses).
  bool Next(std::string* piece) {
    qiro::MutexLock lock(&mu_);
    if (!open_ || queue_.empty()) {
      pumping_ = false;
      return false;
    }
    *piece = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  void Sent(size_t bytes) {
    qiro::MutexLock lock(&mu_);
    unsent_ -= std::min(unsent_, bytes);
  }
  // Ends the stream; closes the connection too when `close_connection`.
  void End(bool close_connection);

 private:
  const std::weak_ptr<Session> session_;
  mutable qiro::Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t unsent_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = true;
  bool pumping_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> on_close_ GUARDED_BY(mu_);
};

class HttpEngine::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State { kIdle, kHead, kBody, kBusy, kStream, kClosing };

  Session(tcp::socket socket, Impl* engine) : stream_(std::move(socket)), engine_(engine) {}
  ~Session() { engine_->Remove(this); }

  void Start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) client_ = peer.address().to_string();
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    if (!ec) local_ = local.address().to_string();
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // At server stop: a connection that is between requests, still receiving
  // a head, or streaming is closed; others finish their request first.
  void StopIfIdle() {
    if (state_ == State::kBusy && early_) {
      // A worker that still owns the socket sees the stop itself when it
      // lets go of it (Stopping() is true before this runs).
      if (!WorkerHoldsSocket()) Close();
      return;
    }
    if (state_ == State::kIdle || state_ == State::kHead) {
      Close();
    } else if (state_ == State::kStream && sink_) {
      sink_->End(true);
    }
  }

  void PumpStream() {
    std::string piece;
    if (!sink_ || !sink_->Next(&piece)) return;
    auto buffer = std::make_shared<std::string>(std::move(piece));
    net::async_write(stream_, net::buffer(*buffer),
                     [self = shared_from_this(), buffer](beast::error_code ec, size_t n) {
                       self->sink_->Sent(n);
                       if (ec) return self->sink_->End(true);
                       self->PumpStream();
                     });
  }

  void Close() {
    if (state_ == State::kClosing) return;
    state_ = State::kClosing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (sink_) sink_->End(false);
  }

  net::any_io_executor Executor() { return stream_.get_executor(); }

  bool Overdue(int64_t now) const {
    const int64_t deadline = sweep_deadline_.load(std::memory_order_relaxed);
    return deadline != 0 && now > deadline;
  }

  // The sweep's verdict, on this connection's thread.
  void CloseIfOverdue() {
    if (state_ == State::kClosing || !early_ || !Overdue(NowNs())) return;
    if (!WorkerHoldsSocket()) Close();
  }

 private:
  void WaitForRequest() {
    if (engine_->Stopping()) return Close();
    if (buffer_.size() > 0) return ReadHead();
    state_ = State::kIdle;
    stream_.expires_after(Seconds(engine_->limits().idle_seconds));
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    if (state_ == State::kClosing) return;
    state_ = State::kHead;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(engine_->limits().max_head));
    // The body limit is set once the head has been judged.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_ = HttpRequest();
    stream_.expires_after(Seconds(engine_->limits().head_seconds));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHead(ec);
                            });
  }

  void OnHead(beast::error_code ec) {
    if (state_ == State::kClosing) return;
    if (ec == http::error::header_limit) {
      return Answer(JsonError(431, "request head too large"), true);
    }
    if (ec && ec.category() == beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Answer(JsonError(400, "malformed request: " + ec.message()), true);
    }
    if (ec) return Close();
    const auto& msg = parser_->get();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    keep_alive_ = msg.keep_alive();
    Decision d = DecideHead(engine_->ctx(), *parser_, client_, local_, &request_);
    if (d.answer_now) {
      engine_->Refused(request_, d.answer);
      return Answer(std::move(d.answer), d.close);
    }
    route_ = d.route;
    if (!d.has_body) return Execute();
    if (Expects100(request_)) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(Seconds(engine_->limits().body_seconds));
      return net::async_write(stream_, net::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code e, size_t) {
                                if (e) return self->Close();
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  void ReadBody() {
    state_ = State::kBody;
    parser_->body_limit(engine_->limits().max_body);
    stream_.expires_after(Seconds(engine_->limits().body_seconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnBody(beast::error_code ec) {
    if (state_ == State::kClosing) return;
    if (ec == http::error::body_limit) {
      HttpResponse answer = JsonError(413, "request too large");
      engine_->Refused(request_, answer);
      return Answer(std::move(answer), true);
    }
    if (ec) return Close();
    request_.body = std::move(parser_->get().body());
    Execute();
  }

  void Execute() {
    state_ = State::kBusy;
    // The handler's time is not the client's to keep short.
    stream_.expires_never();
    auto self = shared_from_this();
    const Route* route = route_;
    if (route->stream) return StartStream();
    // The common case: a keep-alive request with nothing read past it. The
    // worker sends the answer itself and a read is armed now for the next
    // request, so that neither the answer nor the next request goes back
    // through this thread's queue.
    if (keep_alive_ && buffer_.size() == 0) return ExecuteDirect();
    const bool queued = engine_->pool().Submit(
        [self, route, request = std::move(request_)]() mutable {
          HttpResponse answer = RunHandler(*route, request);
          net::post(self->Executor(), [self, answer = std::move(answer)]() mutable {
            self->Answer(std::move(answer), false);
          });
        });
    if (!queued) {
      HttpResponse answer = Busy();
      engine_->Refused(request_, answer);
      Answer(std::move(answer), false);
    }
  }

  // While a request's answer is with a worker (reply_ is kWorker), this
  // thread neither writes to the socket nor closes it, and it does not parse
  // what the armed read brings until the answer is sent in full: the worker
  // uses the descriptor alone (a non-blocking send, no Asio object), and
  // the answers of pipelined requests stay in order.
  void ExecuteDirect() {
    {
      qiro::MutexLock lock(&reply_mu_);
      reply_ = Reply::kWorker;
      input_ready_ = false;
    }
    sweep_deadline_.store(0, std::memory_order_relaxed);
    auto self = shared_from_this();
    const Route* route = route_;
    const int fd = stream_.socket().native_handle();
    const bool head = head_;
    const unsigned version = version_;
    const bool queued = engine_->pool().Submit(
        [self, route, fd, head, version, request = std::move(request_)]() mutable {
          HttpResponse answer = RunHandler(*route, request);
          self->SendFromWorker(std::move(answer), fd, head, version);
        });
    if (!queued) {
      {
        qiro::MutexLock lock(&reply_mu_);
        reply_ = Reply::kNone;
      }
      HttpResponse answer = Busy();
      engine_->Refused(request_, answer);
      return Answer(std::move(answer), false);
    }
    early_ = true;
    stream_.socket().async_read_some(buffer_.prepare(4096),
                                     [self](beast::error_code ec, size_t n) {
                                       self->OnEarlyRead(ec, n);
                                     });
  }

  // On a worker: serializes the answer and sends what the socket takes at
  // once; the rest, if any, goes to the connection's thread.
  void SendFromWorker(HttpResponse answer, int fd, bool head, unsigned version) {
    const bool keep = !engine_->Stopping();
    BeastResponse response = ToBeast(std::move(answer), head, keep, version);
    auto bytes = std::make_shared<std::string>(Flattened(response));
    size_t sent = 0;
    const bool failed = !SendNow(fd, *bytes, &sent);
    enum { kResume, kWait, kRest, kClose } next;
    {
      qiro::MutexLock lock(&reply_mu_);
      if (failed || (sent == bytes->size() && !keep)) {
        reply_ = Reply::kNone;
        next = kClose;
      } else if (sent < bytes->size()) {
        reply_ = Reply::kIoWrite;
        next = kRest;
      } else {
        reply_ = Reply::kNone;
        sweep_deadline_.store(NsAfter(engine_->limits().idle_seconds), std::memory_order_relaxed);
        // Checked after letting go of the socket: a stop that began before
        // is seen here, one that begins after finds the socket free.
        if (engine_->Stopping()) {
          next = kClose;
        } else {
          next = input_ready_ ? kResume : kWait;
        }
      }
    }
    // From here on the worker does not touch the socket.
    auto self = shared_from_this();
    switch (next) {
      case kWait:
        return;
      case kResume:
        return net::post(Executor(), [self] { self->Resume(); });
      case kClose:
        return net::post(Executor(), [self] { self->Close(); });
      case kRest:
        return net::post(Executor(), [self, bytes, sent] { self->FinishWrite(bytes, sent); });
    }
  }

  // The rest of an answer the worker could not send at once.
  void FinishWrite(std::shared_ptr<std::string> bytes, size_t sent) {
    if (state_ == State::kClosing) return;
    sweep_deadline_.store(NsAfter(engine_->limits().body_seconds), std::memory_order_relaxed);
    net::async_write(stream_.socket(), net::buffer(*bytes) + sent,
                     [self = shared_from_this(), bytes](beast::error_code ec, size_t) {
                       if (self->state_ == State::kClosing) return;
                       if (ec || self->engine_->Stopping()) return self->Close();
                       bool resume = false;
                       {
                         qiro::MutexLock lock(&self->reply_mu_);
                         self->reply_ = Reply::kNone;
                         resume = self->input_ready_;
                       }
                       self->sweep_deadline_.store(
                           NsAfter(self->engine_->limits().idle_seconds), std::memory_order_relaxed);
                       if (resume) self->Resume();
                     });
  }

  // The read armed ahead of the answer has completed.
  void OnEarlyRead(beast::error_code ec, size_t n) {
    if (state_ == State::kClosing) return;
    if (!ec) buffer_.commit(n);
    {
      qiro::MutexLock lock(&reply_mu_);
      input_ready_ = true;
      input_ec_ = ec;
      if (reply_ != Reply::kNone) return;  // Resume() runs once the answer is sent
    }
    Resume();
  }

  // The answer is sent and the armed read has completed: on to the next
  // request, as after any answer.
  void Resume() {
    if (state_ == State::kClosing) return;
    beast::error_code ec;
    {
      qiro::MutexLock lock(&reply_mu_);
      if (!input_ready_) return;
      input_ready_ = false;
      ec = input_ec_;
    }
    early_ = false;
    sweep_deadline_.store(0, std::memory_order_relaxed);
    if (ec || engine_->Stopping()) return Close();
    ReadHead();
  }

  bool WorkerHoldsSocket() {
    qiro::MutexLock lock(&reply_mu_);
    return reply_ == Reply::kWorker;
  }

  void StartStream() {
    auto self = shared_from_this();
    sink_ = std::make_shared<Sink>(self, StreamHead(*route_, version_));
    const Route* route = route_;
    std::shared_ptr<Sink> sink = sink_;
    const bool queued = engine_->pool().Submit([route, sink, request = std::move(request_)] {
      try {
        route->stream(request, sink);
      } catch (...) {
        sink->End(true);
      }
    });
    if (!queued) {
      sink_->End(false);
      sink_.reset();
      HttpResponse answer = Busy();
      engine_->Refused(request_, answer);
      return Answer(std::move(answer), true);
    }
    state_ = State::kStream;
    sink_->Kick();
    // The client sends nothing more; a read ends when it goes away.
    WatchStreamClient();
  }

  void WatchStreamClient() {
    auto scratch = std::make_shared<std::array<char, 512>>();
    stream_.socket().async_read_some(
        net::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
          if (ec) {
            if (self->sink_) self->sink_->End(true);
            return;
          }
          self->WatchStreamClient();
        });
  }

  // Sends an answer; closes afterwards when `close`, the client asked for
  // it, or the server is stopping.
  void Answer(HttpResponse answer, bool close) {
    if (state_ == State::kClosing) return;
    state_ = State::kBusy;
    const bool keep = keep_alive_ && !close && !engine_->Stopping();
    auto response = std::make_shared<BeastResponse>(ToBeast(std::move(answer), head_, keep, version_));
    stream_.expires_after(Seconds(engine_->limits().body_seconds));
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, keep, close](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (close) return self->Linger();
                        if (!keep) return self->Close();
                        self->WaitForRequest();
                      });
  }

  // After an answer that left a body unread: stop sending, and read and
  // drop what the client still sends for a moment, so that closing does
  // not reset the connection before the client has read the answer.
  void Linger() {
    state_ = State::kClosing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                self->stream_.close();
                                return;
                              }
                              self->Drain();
                            });
  }

  beast::tcp_stream stream_;
  Impl* const engine_;
  beast::flat_buffer buffer_;
  boost::optional<Parser> parser_;
  HttpRequest request_;
  const Route* route_ = nullptr;
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<std::array<char, 16384>> scratch_;  // what Drain reads into
  std::string client_, local_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  State state_ = State::kIdle;
  // The direct path (ExecuteDirect). early_ is this thread's: a read is
  // armed ahead of the answer, and the idle and write time limits are kept
  // by the engine's sweep through sweep_deadline_ (steady ns, 0 for none).
  enum class Reply { kNone, kWorker, kIoWrite };
  bool early_ = false;
  std::atomic<int64_t> sweep_deadline_{0};
  qiro::Mutex reply_mu_;
  Reply reply_ GUARDED_BY(reply_mu_) = Reply::kNone;
  bool input_ready_ GUARDED_BY(reply_mu_) = false;  // the armed read has completed
  beast::error_code input_ec_ GUARDED_BY(reply_mu_);
};

bool HttpEngine::Impl::Sink::Write(std::string bytes) {
  bool kick = false, drop = false;
  {
    qiro::MutexLock lock(&mu_);
    if (!open_) return false;
    unsent_ += bytes.size();
    if (unsent_ > kMaxUnsent) {
      drop = true;
    } else {
      queue_.push_back(std::move(bytes));
      kick = !pumping_;
    }
  }
  if (drop) {
    End(true);
    return false;
  }
  if (kick) Kick();
  return true;
}

void HttpEngine::Impl::Sink::Kick() {
  {
    qiro::MutexLock lock(&mu_);
    if (pumping_ || !open_) return;
    pumping_ = true;
  }
  if (std::shared_ptr<Session> s = session_.lock()) {
    net::post(s->Executor(), [s] { s->PumpStream(); });
  }
}

void HttpEngine::Impl::Sink::End(bool close_connection) {
  std::vector<std::function<void()>> callbacks;
  {
    qiro::MutexLock lock(&mu_);
    if (!open_) return;
    open_ = false;
    queue_.clear();
    callbacks.swap(on_close_);
  }
  for (const auto& callback : callbacks) callback();
  if (!close_connection) return;
  if (std::shared_ptr<Session> s = session_.lock()) {
    net::post(s->Executor(), [s] { s->Close(); });
  }
}

void HttpEngine::Impl::DoAccept() {
  net::io_context& ioc = *iocs_[next_context_];
  next_context_ = (next_context_ + 1) % iocs_.size();
  acceptor_.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or the like: try again shortly rather than spin.
      retry_timer_.expires_after(std::chrono::milliseconds(50));
      retry_timer_.async_wait([this](beast::error_code e) {
        if (!e) DoAccept();
      });
      return;
    }
    OnAccept(std::move(socket));
    DoAccept();
  });
}

void HttpEngine::Impl::OnAccept(tcp::socket socket) {
  size_t count = 0;
  {
    qiro::MutexLock lock(&mu_);
    count = sessions_.size();
  }
  if (count >= limits_.max_connections) {
    static const std::string kFull =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Retry-After: 5\r\nConnection: close\r\nContent-Length: 89\r\n\r\n"
        "{\"success\":false,\"error\":{\"code\":503,\"detail\":\"too many connections; try again later\"}}";
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(net::buffer(kFull), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), this);
  {
    qiro::MutexLock lock(&mu_);
    sessions_[session.get()] = session;
  }
  session->Start();
}

void HttpEngine::Impl::Sweep() {
  // A quarter of the idle limit, at most a second: an idle connection is
  // closed within 1.25 times its limit.
  const double period = std::min(1.0, std::max(0.01, limits_.idle_seconds / 4));
  sweep_timer_.expires_after(Seconds(period));
  sweep_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const int64_t now = NowNs();
    for (const std::shared_ptr<Session>& s : Sessions()) {
      if (s->Overdue(now)) net::post(s->Executor(), [s] { s->CloseIfOverdue(); });
    }
    Sweep();
  });
}

void HttpEngine::Impl::StopIfIdle(const std::shared_ptr<Session>& session) {
  net::post(session->Executor(), [session] { session->StopIfIdle(); });
}

HttpEngine::HttpEngine(RouteTable routes, EngineLimits limits,
                       std::vector<std::string> allowed_hosts)
    : impl_(std::make_shared<Impl>(std::move(routes), limits, std::move(allowed_hosts))) {}

HttpEngine::~HttpEngine() = default;

bool HttpEngine::Listen(const std::string& address, int port, int* bound_port,
                        std::string* error) {
  return impl_->Listen(address, port, bound_port, error);
}

bool HttpEngine::Run() { return impl_->Run(); }

void HttpEngine::Stop() { impl_->Stop(); }

size_t HttpEngine::OpenConnections() const { return impl_->OpenConnections(); }

size_t HttpEngine::Impl::OpenConnections() {
  qiro::MutexLock lock(&mu_);
  return sessions_.size();
}

namespace {

std::string Serialized(BeastResponse response) {
  std::ostringstream out;
  out << response;
  return out.str();
}

}  // namespace

bool CollectingSink::Write(std::string bytes) {
  {
    qiro::MutexLock lock(&mu_);
    if (!open_) return false;
    if (text_.size() + bytes.size() <= capacity_) {
      text_ += bytes;
      return true;
    }
  }
  Close();
  return false;
}

void CollectingSink::Close() {
  std::vector<std::function<void()>> callbacks;
  {
    qiro::MutexLock lock(&mu_);
    open_ = false;
    callbacks.swap(on_close_);
  }
  for (const auto& callback : callbacks) callback();
}

bool CollectingSink::Open() const {
  qiro::MutexLock lock(&mu_);
  return open_;
}

void CollectingSink::OnClose(std::function<void()> on_close) {
  {
    qiro::MutexLock lock(&mu_);
    if (open_) {
      on_close_.push_back(std::move(on_close));
      return;
    }
  }
  on_close();
}

std::string CollectingSink::Text() const {
  qiro::MutexLock lock(&mu_);
  return text_;
}

std::vector<std::string> AnswerRawRequests(const RouteTable& routes, const EngineLimits& limits,
                                           const std::vector<std::string>& allowed_hosts,
                                           const std::string& bytes) {
  const Context ctx{routes, limits, allowed_hosts};
  std::vector<std::string> answers;
  std::string rest = bytes;
  while (!rest.empty() && answers.size() < 16) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    beast::error_code ec;
    size_t used = parser.put(net::buffer(rest), ec);
    if (ec == http::error::need_more) break;  // the server would wait for more
    if (ec) {
      const int status = ec == http::error::header_limit ? 431 : 400;
      answers.push_back(Serialized(ToBeast(JsonError(status, "malformed request"), false, false, 11)));
      break;
    }
    rest.erase(0, used);
    const auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;
    const bool keep_alive = msg.keep_alive();
    HttpRequest request;
    Decision d = DecideHead(ctx, parser, "127.0.0.1", "127.0.0.1", &request);
    if (d.answer_now) {
      answers.push_back(Serialized(ToBeast(std::move(d.answer), head, !d.close && keep_alive, version)));
      if (d.close) break;
      continue;
    }
    if (d.has_body) {
      parser.body_limit(limits.max_body);
      parser.eager(true);
      while (!parser.is_done()) {
        used = parser.put(net::buffer(rest), ec);
        if (ec) break;
        rest.erase(0, used);
        if (used == 0) break;
      }
      if (ec == http::error::body_limit) {
        answers.push_back(Serialized(ToBeast(JsonError(413, "request too large"), head, false, version)));
        break;
      }
      if (!parser.is_done()) break;  // an incomplete or malformed body ends the connection
      request.body = std::move(parser.get().body());
    }
    if (d.route->stream) {
      auto sink = std::make_shared<CollectingSink>();
      d.route->stream(request, sink);
      sink->Close();
      answers.push_back(StreamHead(*d.route, version) + sink->Text());
      break;
    }
    answers.push_back(
        Serialized(ToBeast(RunHandler(*d.route, request), head, keep_alive, version)));
    if (!keep_alive) break;
  }
  return answers;
}

}  // namespace host
