#include "http_engine.h"

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include "compression.h"
#include "connection_quota.h"
#include "mutex.h"
#include "request_head.h"
#include "transport.h"
#include "wire.h"
#include "worker_pool.h"

namespace host {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connections of every engine in this process, numbered as accepted.
std::atomic<uint64_t> g_accepted{0};

std::chrono::steady_clock::duration Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

class HttpEngine::Impl {
 public:
  class Session;
  class Sink;
  class Mailbox;
  struct Answered;

  Impl(RouteTable routes, EngineLimits limits, std::vector<std::string> allowed_hosts)
      : routes_(std::move(routes)),
        limits_(Completed(limits)),
        allowed_(std::move(allowed_hosts)),
        quota_(limits_.max_connections, limits_.max_connections_per_client,
               limits_.trusted_proxies),
        iocs_(MakeContexts(limits_.io_threads)),
        mailboxes_(MakeMailboxes(iocs_)),
        acceptor_(*iocs_[0]),
        retry_timer_(*iocs_[0]),
        pool_(limits_.workers, limits_.max_queued) {}

  // One context a thread, each run by that thread alone: a connection stays
  // on one thread, and a worker's answer wakes that thread only, instead of
  // every I/O thread contending for one shared queue. Each connection still
  // has a strand of its own, so that what runs for it is serialized by
  // construction rather than by the thread layout.
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(size_t count) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (size_t i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    return contexts;
  }

  static std::vector<std::unique_ptr<Mailbox>> MakeMailboxes(
      const std::vector<std::unique_ptr<net::io_context>>& contexts);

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
    std::vector<std::thread> threads;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (const auto& ioc : iocs_) {
      guards.push_back(net::make_work_guard(*ioc));
      threads.emplace_back([&ioc] { ioc->run(); });
    }
    const auto deadline = [this] {
      qiro::MutexLock lock(&mu_);
      while (!stopping_.load()) changed_.Wait(&mu_);
      return std::chrono::steady_clock::now() + Seconds(limits_.stop_seconds);
    }();
    {
      qiro::MutexLock lock(&mu_);
      while (!sessions_.empty() && std::chrono::steady_clock::now() < deadline) {
        changed_.WaitUntil(&mu_, deadline);
      }
    }
    pool_.Stop();
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    bool idle = pool_.WaitIdle(left > 0 ? left : 0);
    if (CancelLater()) idle = false;  // answers still to come are not sent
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
  void CloseIdleConnections(uint64_t accepted_up_to);

  void Remove(Session* session, const std::string& peer) {
    {
      qiro::MutexLock lock(&mu_);
      sessions_.erase(session);
      quota_.Release(peer);
    }
    changed_.SignalAll();
  }

  // Shared with the sinks, which may outlive the engine.
  const std::shared_ptr<std::atomic<uint64_t>>& dropped_streams() const { return dropped_streams_; }
  uint64_t DroppedStreams() const { return dropped_streams_->load(std::memory_order_relaxed); }
  void UseTls(std::unique_ptr<net::ssl::context> context) { tls_ = std::move(context); }

  const HeadPolicy& policy() const { return policy_; }
  const EngineLimits& limits() const { return limits_; }
  WorkerPool& pool() { return pool_; }
  void Refused(const HttpRequest& req, const HttpResponse& answer) {
    if (routes_.on_refused) routes_.on_refused(req, answer);
  }
  void AnswerSent(int status) {
    if (routes_.on_sent) routes_.on_sent(status);
  }

 private:
  void DoAccept();
  void OnAccept(Transport::Socket socket, Mailbox* mailbox);
  static void StopIfIdle(const std::shared_ptr<Session>& session);
  // Drops the sinks of the answers still to come (at the end of Run); true
  // when there were any.
  bool CancelLater();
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
  const HeadPolicy policy_{routes_, limits_.max_body, allowed_, &limits_.trusted_proxies};
  qiro::Mutex mu_;
  qiro::CondVar changed_{&mu_};
  std::map<Session*, std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  // Open connections by peer address and network. Before the contexts: a
  // connection whose handler the contexts destroy at the end releases its
  // share here.
  ConnectionQuota quota_ GUARDED_BY(mu_);
  // Answers that handlers give later, until they come (Session::AwaitLater).
  std::map<Completion<HttpResponse>*, std::weak_ptr<Completion<HttpResponse>>> later_
      GUARDED_BY(mu_);
  const std::shared_ptr<std::atomic<uint64_t>> dropped_streams_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  // Set before Run, read-only after: every connection speaks TLS with it.
  std::unique_ptr<net::ssl::context> tls_;
  // Set under mu_ (so that a waiter on changed_ sees it), read without it
  // on every request.
  std::atomic<bool> stopping_{false};
  // Destroyed in reverse: the pool's threads are joined first, while the
  // I/O context their jobs post to still exists.
  std::vector<std::unique_ptr<net::io_context>> iocs_;
  // One a context, by the same index; after the contexts, so that answers
  // still in one at the end go before the contexts their connections use.
  std::vector<std::unique_ptr<Mailbox>> mailboxes_;
  size_t next_context_ = 0;  // where the next connection goes; the acceptor's thread only
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  WorkerPool pool_;
};

// The output side of a streaming answer. Writes from any thread queue here
// (bounded by kMaxUnsent); the session takes what is queued on its strand
// and sends it through its write path.
class HttpEngine::Impl::Sink : public StreamSink {
 public:
  // Holds the session weakly and no executor of its own: a stream's sink may
  // outlive the engine (a subscriber still holds it), its I/O context not.
  Sink(std::weak_ptr<Session> session, std::shared_ptr<std::atomic<uint64_t>> dropped)
      : session_(std::move(session)), dropped_(std::move(dropped)) {}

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

  // On the strand: everything queued since the last call.
  std::deque<std::string> Take() {
    qiro::MutexLock lock(&mu_);
    posted_ = false;
    std::deque<std::string> pieces;
    if (open_) pieces.swap(queue_);
    return pieces;
  }
  void Sent(size_t bytes) {
    qiro::MutexLock lock(&mu_);
    unsent_ -= std::min(unsent_, bytes);
  }
  // Ends the stream; closes the connection too when `close_connection`.
  void End(bool close_connection);

 private:
  const std::weak_ptr<Session> session_;
  const std::shared_ptr<std::atomic<uint64_t>> dropped_;  // counts readers dropped as too slow
  mutable qiro::Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t unsent_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = true;
  bool posted_ GUARDED_BY(mu_) = false;  // a Take is on its way to the strand
  std::vector<std::function<void()>> on_close_ GUARDED_BY(mu_);
};

// A worker's answer on its way to its connection's strand.
struct HttpEngine::Impl::Answered {
  Answered* next;  // in its mailbox
  std::shared_ptr<Session> session;
  WireAnswer wire;
  bool keep;  // the connection stays open after it
};

// The answers workers have made for the connections of one I/O thread. A
// worker pushes its answer here and posts a drain to the thread only when
// none is pending already, so that answers that come close together share
// one post (one lock of the context's queue, one wake of its thread)
// instead of taking one each; the drain hands each answer, in the order
// they came, to its connection's strand.
class HttpEngine::Impl::Mailbox {
 public:
  explicit Mailbox(net::io_context* context) : context_(context) {}
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // From any thread.
  void Send(std::unique_ptr<Answered> answered);

 private:
  // On the I/O thread.
  void Drain();

  net::io_context* const context_;
  std::atomic<Answered*> head_{nullptr};  // the last to come first
  std::atomic<bool> posted_{false};                // a drain is on its way
};

// One connection. Everything here runs on the connection's strand, apart
// from the jobs handed to the worker pool, which read the request held
// here (nothing on the strand touches it until their answer comes back)
// and post their answer to the strand.
class HttpEngine::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Transport transport, Impl* engine, Mailbox* mailbox, std::string peer)
      : strand_(transport.get_executor()),
        socket_(std::move(transport)),
        read_deadline_(strand_),
        write_deadline_(strand_),
        engine_(engine),
        mailbox_(mailbox),
        peer_(std::move(peer)) {}
  ~Session() { engine_->Remove(this, peer_); }

  void Start() {
    beast::error_code ec;
    socket_.socket().set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = socket_.socket().remote_endpoint(ec);
    if (!ec) client_ = peer.address().to_string();
    const tcp::endpoint local = socket_.socket().local_endpoint(ec);
    if (!ec) local_ = local.address().to_string();
    net::dispatch(strand_, [self = shared_from_this()] {
      if (!self->socket_.tls()) return self->ReadNext();
      // The handshake is part of the head's time.
      self->Arm(&self->read_deadline_, self->engine_->limits().head_seconds);
      self->socket_.AsyncHandshake([self](beast::error_code e) {
        Disarm(&self->read_deadline_);
        if (e || self->closing_) return self->Close();
        self->ReadNext();
      });
    });
  }

  const Transport::Strand& strand() const { return strand_; }

  // On the strand: a connection accepted up to `serial` that waits for its
  // next request (or its first) is closed.
  void CloseIfIdle(uint64_t serial) {
    if (serial_ <= serial && phase_ == Phase::kIdle && !closing_ && outbox_.empty()) Close();
  }

  // On the connection's I/O thread: the answer goes on through the strand.
  static void Arrive(std::unique_ptr<Answered> answered) {
    const Transport::Strand strand = answered->session->strand_;
    net::dispatch(strand, [answered = std::move(answered)]() mutable {
      answered->session->Deliver(std::move(answered->wire),
                                 answered->keep ? After::kNothing : After::kClose);
    });
  }

  // At server stop: a connection that waits for a request or is still
  // receiving a head is closed once what it owes is written, a stream is
  // ended; one whose body or answer is under way finishes it first.
  void StopIfIdle() {
    if (closing_) return;
    switch (phase_) {
      case Phase::kIdle:
      case Phase::kHead:
      case Phase::kPaused:
        return CloseWhenWritten();
      case Phase::kStream:
        if (sink_) sink_->End(true);
        return;
      case Phase::kBody:
      case Phase::kHandler:
      case Phase::kDone:
        return;
    }
  }

  // The stream's queued pieces, into the write path.
  void PullStream() {
    if (closing_ || !sink_) return;
    for (std::string& piece : sink_->Take()) Queue(Outgoing{"", std::move(piece), After::kNothing, true});
  }

  void Close() {
    if (closed_) return;
    closed_ = closing_ = true;
    phase_ = Phase::kDone;
    for (Deadline* deadline : {&read_deadline_, &write_deadline_}) {
      Disarm(deadline);
      deadline->timer.cancel();
    }
    beast::error_code ec;
    socket_.socket().shutdown(tcp::socket::shutdown_both, ec);
    socket_.socket().close(ec);
    if (sink_) sink_->End(false);
  }

 private:
  enum class Phase {
    kIdle,     // waiting for a request's first byte
    kHead,     // reading a head
    kBody,     // reading a body
    kHandler,  // a worker has the request
    kPaused,   // kMaxQueuedAnswers wait to be written: no reading meanwhile
    kStream,   // streaming; the read only watches for the client leaving
    kDone,     // nothing more is read
  };
  // What follows the write of an outgoing piece.
  enum class After { kNothing, kClose, kLinger };
  struct Outgoing {
    std::string head;
    std::string body;
    After after = After::kNothing;
    bool stream = false;  // a piece of a stream (bounded by the sink, not by time)
  };

  // A time limit of the connection: its deadline, and the Asio timer that
  // closes the connection when the deadline passes. Every request moves the
  // deadlines (head, idle, write), nearly always later; re-arming the timer
  // each time (a cancel, an aborted handler, a new wait, often a new expiry
  // for the kernel's timer) was a measurable part of a small request. So
  // the timer is re-armed only for a deadline earlier than the one it waits
  // for; one that fires early waits again for the deadline as it stands
  // then, and one that finds no deadline set ends its wait.
  struct Deadline {
    using Clock = std::chrono::steady_clock;
    explicit Deadline(const Transport::Strand& strand) : timer(strand) {}
    net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Transport::Strand> timer;
    Clock::time_point at = Clock::time_point::max();
    bool waiting = false;  // a wait of the timer is under way
  };

  void Arm(Deadline* deadline, double seconds) {
    deadline->at = std::chrono::steady_clock::now() + Seconds(seconds);
    if (deadline->waiting && deadline->timer.expiry() <= deadline->at) return;
    deadline->timer.expires_at(deadline->at);  // aborts the wait under way, if any
    Wait(deadline);
  }
  static void Disarm(Deadline* deadline) {
    deadline->at = std::chrono::steady_clock::time_point::max();
  }
  void Wait(Deadline* deadline) {
    deadline->waiting = true;
    deadline->timer.async_wait([self = shared_from_this(), deadline](beast::error_code ec) {
      // Aborted: a new wait took its place, or the connection is closed.
      if (ec == net::error::operation_aborted) return;
      deadline->waiting = false;
      if (self->closed_ || deadline->at == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= deadline->at) return self->Close();
      deadline->timer.expires_at(deadline->at);
      self->Wait(deadline);
    });
  }

  // On to the next request, unless the queue of answers is full.
  void ReadNext() {
    if (closing_ || done_reading_) return;
    if (engine_->Stopping()) return CloseWhenWritten();
    if (outbox_.size() >= kMaxQueuedAnswers) {
      phase_ = Phase::kPaused;
      return;
    }
    if (buffer_.size() > 0) return ReadHead();
    phase_ = Phase::kIdle;
    // The idle time counts from when the last answer is written.
    if (writing_) {
      idle_timer_pending_ = true;
    } else {
      Arm(&read_deadline_, engine_->limits().idle_seconds);
    }
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->done_reading_ || self->closing_) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->idle_timer_pending_ = false;
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    phase_ = Phase::kHead;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(engine_->limits().max_head));
    // The body limit is set once the head has been judged.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_ = HttpRequest();
    request_.connection = serial_;
    Arm(&read_deadline_, engine_->limits().head_seconds);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHead(ec);
                            });
  }

  void OnHead(beast::error_code ec) {
    if (done_reading_ || closing_) return;
    Disarm(&read_deadline_);
    if (ec == http::error::header_limit) {
      return Reply(JsonError(431, "request head too large"), true);
    }
    if (ec && ec.category() == beast::error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Reply(JsonError(400, "malformed request: " + ec.message()), true);
    }
    if (ec) return Close();
    const auto& msg = parser_->get();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    keep_alive_ = msg.keep_alive();
    const BodyFraming framing = TakeHead(*parser_, client_, &request_);
    Decision d = DecideHead(engine_->policy(), framing, local_, &request_);
    if (d.answer_now) {
      engine_->Refused(request_, d.answer);
      return Reply(std::move(d.answer), d.close);
    }
    route_ = d.route;
    if (!d.has_body) return Execute();
    if (Expects100(request_)) Queue(Outgoing{"HTTP/1.1 100 Continue\r\n\r\n", "", After::kNothing});
    ReadBody();
  }

  void ReadBody() {
    phase_ = Phase::kBody;
    parser_->body_limit(engine_->limits().max_body);
    Arm(&read_deadline_, engine_->limits().body_seconds);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnBody(beast::error_code ec) {
    if (done_reading_ || closing_) return;
    Disarm(&read_deadline_);
    if (ec == http::error::body_limit) {
      HttpResponse answer = JsonError(413, "request too large");
      engine_->Refused(request_, answer);
      return Reply(std::move(answer), true);
    }
    if (ec) return Close();
    request_.body = std::move(parser_->get().body());
    Execute();
  }

  // The request goes to a worker; its time is not the client's to keep
  // short, so no timer runs meanwhile.
  void Execute() {
    phase_ = Phase::kHandler;
    if (route_->stream) return StartStream();
    if (route_->try_inline && engine_->limits().inline_calls &&
        request_.body.size() <= kMaxInlineBody && AnswerInline()) {
      return;
    }
    auto self = shared_from_this();
    const bool queued = engine_->pool().Submit([self] {
      HttpResponse answer = RunHandler(*self->route_, self->request_);
      if (answer.later) return AwaitLater(self, std::move(answer.later));
      // The answer goes out compressed when the client takes it, and in
      // wire form, both made here rather than on the strand's thread.
      CompressForClient(self->request_.Header("accept-encoding"), &answer);
      self->engine_->AnswerSent(answer.status);
      const bool keep = self->keep_alive_ && !answer.close && !self->engine_->Stopping();
      // Freed here once the answer is handed over, not before.
      const std::shared_ptr<const void> retired = std::move(answer.retired);
      WireAnswer wire =
          ToWire(std::move(answer), self->head_, keep, self->version_, self->https_);
      self->mailbox_->Send(
          std::unique_ptr<Answered>(new Answered{nullptr, self, std::move(wire), keep}));
    });
    if (!queued) {
      HttpResponse answer = Busy();
      engine_->Refused(request_, answer);
      Reply(std::move(answer), false);
    }
  }

  // The route's try_inline, here on the strand: true when it answered (the
  // answer is on its way, as a worker's would be), false when the request
  // is to go to a worker. Spares the two hand-offs between threads that a
  // worker's answer costs (about a third of a short call's CPU, and its
  // context switches).
  bool AnswerInline() {
    HttpResponse answer;
    bool answered = false;
    try {
      answered = route_->try_inline(request_, &answer);
    } catch (...) {
      answered = false;  // the worker's handler answers it, 500 if it throws too
    }
    if (!answered) return false;
    if (answer.later) {
      AwaitLater(shared_from_this(), std::move(answer.later));
      return true;
    }
    CompressForClient(request_.Header("accept-encoding"), &answer);
    engine_->AnswerSent(answer.status);
    const bool keep = keep_alive_ && !answer.close && !engine_->Stopping();
    // Freed once the answer is queued, as the worker path frees it.
    const std::shared_ptr<const void> retired = std::move(answer.retired);
    WireAnswer wire = ToWire(std::move(answer), head_, keep, version_, https_);
    Deliver(std::move(wire), keep ? After::kNothing : After::kClose);
    return true;
  }

  // A handler's answer that comes later, from another thread.
  static void AwaitLater(const std::shared_ptr<Session>& self,
                         std::shared_ptr<Completion<HttpResponse>> later);

  void StartStream() {
    phase_ = Phase::kStream;
    sink_ = std::make_shared<Sink>(weak_from_this(), engine_->dropped_streams());
    auto self = shared_from_this();
    std::shared_ptr<Sink> sink = sink_;
    const bool queued = engine_->pool().Submit([self, sink] {
      try {
        self->route_->stream(self->request_, sink);
      } catch (...) {
        sink->End(true);
      }
    });
    if (!queued) {
      sink_->End(false);
      sink_.reset();
      HttpResponse answer = Busy();
      engine_->Refused(request_, answer);
      return Reply(std::move(answer), true);
    }
    engine_->AnswerSent(200);
    Queue(Outgoing{StreamHead(*route_, version_, https_), "", After::kNothing});
    // The client sends nothing more; a read ends when it goes away.
    WatchStreamClient();
  }

  void WatchStreamClient() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    socket_.async_read_some(net::buffer(*scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->closing_) return;
                              if (ec) {
                                if (self->sink_) self->sink_->End(true);
                                return;
                              }
                              self->WatchStreamClient();
                            });
  }

  // An answer made on the strand; closes afterwards when `close` (lingering,
  // as a body may be left unread), the client asked for it, or the server is
  // stopping.
  void Reply(HttpResponse answer, bool close) {
    engine_->AnswerSent(answer.status);
    const bool keep = keep_alive_ && !close && !answer.close && !engine_->Stopping();
    WireAnswer wire = ToWire(std::move(answer), head_, keep, version_, https_);
    Deliver(std::move(wire), close ? After::kLinger : keep ? After::kNothing : After::kClose);
  }

  // Queues the answer of the current request and goes on reading, unless the
  // connection ends with it.
  void Deliver(WireAnswer wire, After after) {
    if (closing_) return;
    Queue(Outgoing{std::move(wire.head), std::move(wire.body), after});
    if (after == After::kNothing) return ReadNext();
    done_reading_ = true;
    phase_ = Phase::kDone;
  }

  // Reads no more; closes once what is queued is written.
  void CloseWhenWritten() {
    done_reading_ = true;
    phase_ = Phase::kDone;
    if (outbox_.empty()) return Close();
    if (outbox_.back().after == After::kNothing) outbox_.back().after = After::kClose;
  }

  // The one write path: answers, "100 Continue" and stream pieces, in order.
  void Queue(Outgoing piece) {
    outbox_.push_back(std::move(piece));
    DoWrite();
  }

  void DoWrite() {
    if (writing_ || outbox_.empty() || closing_) return;
    writing_ = true;
    const Outgoing& front = outbox_.front();
    if (!front.stream) Arm(&write_deadline_, engine_->limits().body_seconds);
    const std::array<net::const_buffer, 2> buffers{net::buffer(front.head), net::buffer(front.body)};
    net::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->OnWrite(ec, n);
    });
  }

  void OnWrite(beast::error_code ec, size_t bytes) {
    writing_ = false;
    Disarm(&write_deadline_);
    if (closing_) return;
    if (ec) return Close();
    const Outgoing done = std::move(outbox_.front());
    outbox_.pop_front();
    if (done.stream && sink_) sink_->Sent(bytes);
    if (done.after == After::kLinger) return Linger();
    if (done.after == After::kClose) return Close();
    if (outbox_.empty() && idle_timer_pending_) {
      idle_timer_pending_ = false;
      Arm(&read_deadline_, engine_->limits().idle_seconds);
    }
    DoWrite();
    if (phase_ == Phase::kPaused && outbox_.size() < kMaxQueuedAnswers) ReadNext();
  }

  // After an answer that left a body unread: stop sending, and read and
  // drop what the client still sends for a moment, so that closing does
  // not reset the connection before the client has read the answer.
  void Linger() {
    closing_ = true;
    phase_ = Phase::kDone;
    beast::error_code ec;
    socket_.socket().shutdown(tcp::socket::shutdown_send, ec);
    Arm(&read_deadline_, 2);
    Drain();
  }

  void Drain() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16384>>();
    socket_.async_read_some(net::buffer(*scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  const Transport::Strand strand_;
  Transport socket_;  // the connection, plain or TLS
  const bool https_ = socket_.tls();  // read by the workers too: set once
  Deadline read_deadline_;   // idle, head, body, linger
  Deadline write_deadline_;  // an answer's write
  Impl* const engine_;
  Mailbox* const mailbox_;  // of this connection's I/O thread
  beast::flat_buffer buffer_;
  boost::optional<RequestParser> parser_;
  // The current request; a worker reads it while phase_ is kHandler or
  // kStream, and nothing here changes it then.
  HttpRequest request_;
  const Route* route_ = nullptr;
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<std::array<char, 16384>> scratch_;  // what Drain and the stream watch read into
  std::string client_, local_;
  const std::string peer_;  // the key of the engine's count by address
  const uint64_t serial_ = g_accepted.fetch_add(1, std::memory_order_relaxed) + 1;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  Phase phase_ = Phase::kIdle;
  std::deque<Outgoing> outbox_;  // the front is being written while writing_
  bool writing_ = false;
  bool idle_timer_pending_ = false;  // the idle read waits for a write to end to start its timer
  bool done_reading_ = false;
  bool closing_ = false;  // nothing more is written
  bool closed_ = false;
};

// The hand-back of an answer a handler gives later (a call that may wait
// long, run off the worker pool): it takes the way a worker's answer takes,
// from whichever thread gives it. The engine holds the completion until the
// answer comes, and cancels it when it stops, so that an answer given after
// the engine has gone is dropped rather than sent through it.
void HttpEngine::Impl::Session::AwaitLater(const std::shared_ptr<Session>& self,
                                           std::shared_ptr<Completion<HttpResponse>> later) {
  Impl* engine = self->engine_;
  Completion<HttpResponse>* key = later.get();
  {
    qiro::MutexLock lock(&engine->mu_);
    engine->later_[key] = later;
  }
  later->Then([self, engine, key](HttpResponse answer) {
    {
      qiro::MutexLock lock(&engine->mu_);
      engine->later_.erase(key);
    }
    CompressForClient(self->request_.Header("accept-encoding"), &answer);
    engine->AnswerSent(answer.status);
    const bool keep = self->keep_alive_ && !answer.close && !engine->Stopping();
    const std::shared_ptr<const void> retired = std::move(answer.retired);
    WireAnswer wire = ToWire(std::move(answer), self->head_, keep, self->version_, self->https_);
    self->mailbox_->Send(
        std::unique_ptr<Answered>(new Answered{nullptr, self, std::move(wire), keep}));
  });
}

bool HttpEngine::Impl::CancelLater() {
  std::vector<std::shared_ptr<Completion<HttpResponse>>> pending;
  {
    qiro::MutexLock lock(&mu_);
    for (const auto& entry : later_) {
      if (auto completion = entry.second.lock()) pending.push_back(std::move(completion));
    }
    later_.clear();
  }
  for (const auto& completion : pending) completion->Cancel();
  return !pending.empty();
}

bool HttpEngine::Impl::Sink::Write(std::string bytes) {
  bool post = false, drop = false;
  {
    qiro::MutexLock lock(&mu_);
    if (!open_) return false;
    unsent_ += bytes.size();
    if (unsent_ > kMaxUnsent) {
      drop = true;
    } else {
      queue_.push_back(std::move(bytes));
      post = !posted_;
      posted_ = true;
    }
  }
  if (drop) {
    dropped_->fetch_add(1, std::memory_order_relaxed);
    End(true);
    return false;
  }
  if (post) {
    if (std::shared_ptr<Session> s = session_.lock()) {
      net::post(s->strand(), [s] { s->PullStream(); });
    }
  }
  return true;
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
    net::post(s->strand(), [s] { s->Close(); });
  }
}

std::vector<std::unique_ptr<HttpEngine::Impl::Mailbox>> HttpEngine::Impl::MakeMailboxes(
    const std::vector<std::unique_ptr<net::io_context>>& contexts) {
  std::vector<std::unique_ptr<Mailbox>> mailboxes;
  for (const auto& context : contexts) {
    mailboxes.push_back(std::make_unique<Mailbox>(context.get()));
  }
  return mailboxes;
}

HttpEngine::Impl::Mailbox::~Mailbox() {
  // Answers no drain took (the engine stops): their connections go with them.
  for (Answered* a = head_.exchange(nullptr); a != nullptr;) {
    std::unique_ptr<Answered> answered(a);
    a = a->next;
  }
}

void HttpEngine::Impl::Mailbox::Send(std::unique_ptr<Answered> answered) {
  Answered* node = answered.release();
  node->next = head_.load();
  while (!head_.compare_exchange_weak(node->next, node)) {
  }
  // After the push: a drain that cleared posted_ before this takes the
  // answer, or this exchange finds posted_ clear and posts another.
  if (!posted_.exchange(true)) net::post(*context_, [this] { Drain(); });
}

void HttpEngine::Impl::Mailbox::Drain() {
  posted_.store(false);
  Answered* newest = head_.exchange(nullptr);
  // Oldest first: the order the answers came in.
  Answered* oldest = nullptr;
  while (newest != nullptr) {
    Answered* next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  while (oldest != nullptr) {
    std::unique_ptr<Answered> answered(oldest);
    oldest = oldest->next;
    Session::Arrive(std::move(answered));
  }
}

void HttpEngine::Impl::DoAccept() {
  net::io_context& ioc = *iocs_[next_context_];
  Mailbox* mailbox = mailboxes_[next_context_].get();
  next_context_ = (next_context_ + 1) % iocs_.size();
  acceptor_.async_accept(net::make_strand(ioc), [this, mailbox](beast::error_code ec,
                                                                Transport::Socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or the like: try again shortly rather than spin.
      retry_timer_.expires_after(std::chrono::milliseconds(50));
      retry_timer_.async_wait([this](beast::error_code e) {
        if (!e) DoAccept();
      });
      return;
    }
    OnAccept(std::move(socket), mailbox);
    DoAccept();
  });
}

void HttpEngine::Impl::OnAccept(Transport::Socket socket, Mailbox* mailbox) {
  beast::error_code ec;
  const tcp::endpoint peer_end = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : peer_end.address().to_string();
  const char* refusal = nullptr;
  {
    qiro::MutexLock lock(&mu_);
    refusal = quota_.Admit(peer);
  }
  if (refusal != nullptr) {
    AnswerSent(503);
    // Over TLS nothing can be said before a handshake, which a refused
    // connection is not worth: it is closed.
    if (!tls_) {
      const std::string body = "{\"success\":false,\"error\":{\"code\":503,\"detail\":\"" +
                               std::string(refusal) + "\"}}";
      const std::string full =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
          "Retry-After: 5\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      socket.non_blocking(true, ec);
      socket.write_some(net::buffer(full), ec);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return;
  }
  auto session = std::make_shared<Session>(
      tls_ ? Transport(std::move(socket), *tls_) : Transport(std::move(socket)), this, mailbox,
      peer);
  {
    qiro::MutexLock lock(&mu_);
    sessions_[session.get()] = session;
  }
  session->Start();
}

void HttpEngine::Impl::CloseIdleConnections(uint64_t accepted_up_to) {
  for (const std::shared_ptr<Session>& s : Sessions()) {
    net::post(s->strand(), [s, accepted_up_to] { s->CloseIfIdle(accepted_up_to); });
  }
}

void HttpEngine::Impl::StopIfIdle(const std::shared_ptr<Session>& session) {
  net::post(session->strand(), [session] { session->StopIfIdle(); });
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

void HttpEngine::CloseIdleConnections(uint64_t accepted_up_to) {
  impl_->CloseIdleConnections(accepted_up_to);
}

uint64_t LastAcceptedConnection() { return g_accepted.load(std::memory_order_relaxed); }

uint64_t HttpEngine::DroppedStreams() const { return impl_->DroppedStreams(); }

void HttpEngine::UseTls(std::unique_ptr<boost::asio::ssl::context> context) {
  impl_->UseTls(std::move(context));
}

size_t HttpEngine::Impl::OpenConnections() {
  qiro::MutexLock lock(&mu_);
  return sessions_.size();
}

}  // namespace host
