// The one way a call is answered, whoever asks: the HTTP route, the command
// line, the watcher and the interface guard alike. A decoded call walks
//
//   resolve its method row (once; the call carries it from here on)
//   → authorize (role and verb, roles.h)
//   → open the request scope (the language, one snapshot of the system)
//   → call the module's entry function
//   → build the envelope ({"success":...,"data"|"error":...})
//   → tell the observers (activity record, metrics, access and audit lines)
//
// and the envelope is returned to the caller, which only encodes it. A
// pipeline is immutable once made; its observers are borrowed and must
// outlive it. Safe from several threads at once when its observers are.
#pragma once

#include <json/value.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "completion.h"
#include "dispatch.h"
#include "module_loader.h"
#include "roles.h"

namespace host {

struct InlineAttempt;

// Who asks, and how.
struct Origin {
  // The command line's and the server's own calls are not checked: they are
  // the administrator's.
  bool checked = false;
  Role role = Role::kAdmin;
  std::string verb = "POST";  // the HTTP verb
  std::string client;         // the peer's address; "" when not over HTTP
  std::string user;           // the principal's user (http_routes.h's Principal::user)
  std::string path;           // the HTTP path, for access lines
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Set for a request tried where nothing may wait (InlineAttempt); null
  // for every call made as ever.
  InlineAttempt* attempt = nullptr;
};

// What the observers would have been told of one call of an inline attempt.
struct HeldCall {
  ApiCall call;
  const MethodRow* row;
  bool plain_success;   // the outline is {"success":true}
  Json::Value outline;  // otherwise
  double seconds;
};

// A request tried in the libraries' no-wait mode (qiro_request.h) on a
// thread that must not wait, whose answer is thrown away if anything would
// have waited, and the request answered again as ever. So that nothing of a
// thrown-away attempt is seen, the observers are told of its calls only
// once it stands (CallPipeline::TellHeld); a call of a method that is no
// plain read gives the attempt up before it is checked or run (a change is
// never tried, not even to be refused), and so does a call after one that
// would have waited.
struct InlineAttempt {
  std::vector<HeldCall> held;
  bool given_up = false;
};

// What the observers are told of each call answered.
struct CallEvent {
  const Origin& origin;
  const ApiCall& call;         // api "" when the request could not be decoded
  const MethodRow* row;        // null when the call names no loaded method
  const Json::Value& outline;  // the answer without "data"
  double seconds;              // from the request's start to this answer
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Called on the calling thread once the call's answer is made; must not
  // throw.
  virtual void OnCall(const CallEvent& event) = 0;
};

// The answer as observers read it: its members but "data", which only the
// client needs and which may be large.
Json::Value Outline(const Json::Value& answer);

class CallPipeline {
 public:
  explicit CallPipeline(const ModuleSet& modules, std::vector<CallObserver*> observers = {});

  const ModuleSet& modules() const { return modules_; }

  // Answers the decoded `call` for `origin`; a 405's Allow value goes to
  // `*allow` when not null. The answer is the module's envelope or a host
  // error (404 for an unknown row, 403/405 from the role check, 500 when the
  // module throws or answers other than once).
  Json::Value Run(const ApiCall& call, const Origin& origin, std::string* allow = nullptr) const;

  // Whether `call` may wait long: a method that changes state (a service's
  // control waits for systemd's job, a Conf set for the firewall's apply, an
  // NTP set for chrony's restart). Such calls run on LongCalls, not on a
  // worker of the HTTP server; the command line runs them where it is.
  bool MayWaitLong(const ApiCall& call) const;
  // False when JSON `text` cannot name a method that may wait long: none of
  // their names is in it as a JSON string, and no \u escape could spell
  // one. A quick look before `text` is parsed to see.
  bool MayNameLongMethod(const std::string& text) const;

  // A request that could not be decoded into a call: `error` is its answer,
  // told to the observers as a call of no API.
  Json::Value Refuse(Json::Value error, const Origin& origin) const;

  // Tells the observers of the calls an inline attempt that stands held,
  // in order, as Run would have told them.
  void TellHeld(const Origin& origin, const InlineAttempt& attempt) const;

 private:
  void Tell(const Origin& origin, const ApiCall& call, const MethodRow* row,
            const Json::Value& answer) const;

  const ModuleSet& modules_;
  const std::vector<CallObserver*> observers_;
  std::vector<std::string> long_methods_;  // their names as JSON strings, "\"control\""
};

// The threads that run the calls that may wait long, apart from the HTTP
// server's worker pool, so that a start waiting 30 s for its job stops no
// listing. At most `max_threads` run at once (made when first needed and
// kept); up to `max_queued` more wait; past that Submit fails at once, for a
// 503. A job's answer goes back through a Completion, whose observers
// (activity, metrics, access lines) it tells as it completes. Thread-safe;
// the destructor runs what is queued and joins.
class LongCalls {
 public:
  static constexpr size_t kMaxThreads = 16;
  static constexpr size_t kMaxQueued = 256;

  explicit LongCalls(size_t max_threads = kMaxThreads, size_t max_queued = kMaxQueued);
  ~LongCalls();
  LongCalls(const LongCalls&) = delete;
  LongCalls& operator=(const LongCalls&) = delete;

  // False when `max_queued` jobs wait already.
  bool Submit(std::function<void()> job);

  // Runs `make` on a thread of this and returns the completion its answer
  // is given through; null when the queue is full.
  template <typename T>
  std::shared_ptr<Completion<T>> Later(std::function<T()> make) {
    auto done = std::make_shared<Completion<T>>();
    if (!Submit([done, make = std::move(make)] { done->Give(make()); })) return nullptr;
    return done;
  }

 private:
  void Run();

  const size_t max_threads_;
  const size_t max_queued_;
  qiro::Mutex mu_;
  qiro::CondVar wake_{&mu_};
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace host
