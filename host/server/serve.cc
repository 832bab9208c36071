#include "serve.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "access_log.h"
#include "allocator.h"
#include "allowed_hosts.h"
#include "appliance_seam.h"
#include "http_engine.h"
#include "install_paths.h"
#include "interface_guard.h"
#include "listen_address.h"
#include "live_state.h"
#include "log_format.h"
#include "metrics.h"
#include "mutex.h"
#include "qiro_request.h"
#include "qlib_supervision.h"
#include "reach_proof.h"
#include "routes.h"
#include "session_routes.h"
#include "sessions.h"
#include "tls_context.h"
#include "token.h"

namespace host {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Takes SIGINT, SIGTERM and SIGHUP on its own thread: the first two stop the
// engine, once there is one (a signal that comes first is kept until then);
// SIGHUP runs the reload while an engine serves, and is let go before.
class StopSignalWaiter {
 public:
  StopSignalWaiter() : thread_([this] { Wait(); }) {}
  ~StopSignalWaiter() {
    {
      qiro::MutexLock lock(&mu_);
      done_ = true;
    }
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  // Stops `engine` now if a stop signal came already, else when one comes;
  // runs `reload` at each SIGHUP until Detach.
  void Attach(HttpEngine* engine, std::function<void()> reload) {
    qiro::MutexLock lock(&mu_);
    engine_ = engine;
    reload_ = std::move(reload);
    if (signalled_) engine_->Stop();
  }
  // Returns once a reload under way has ended.
  void Detach() {
    qiro::MutexLock lock(&mu_);
    engine_ = nullptr;
    reload_ = nullptr;
  }

 private:
  void Wait() {
    const sigset_t set = StopSignals();
    for (;;) {
      int received = 0;
      sigwait(&set, &received);
      qiro::MutexLock lock(&mu_);
      if (done_) return;
      if (received == SIGHUP) {
        // Under the lock, so that Detach waits for it to end.
        if (reload_) reload_();
        continue;
      }
      signalled_ = true;
      if (engine_ != nullptr) engine_->Stop();
      return;
    }
  }

  qiro::Mutex mu_;
  HttpEngine* engine_ GUARDED_BY(mu_) = nullptr;
  std::function<void()> reload_ GUARDED_BY(mu_);
  bool signalled_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Runs `tick` once a second on a thread of its own until destroyed: the
// server's chores that no request starts (sessions that expire, the
// summary of refused requests' lines).
constexpr int kPasswordReviewSeconds = 30;

class Housekeeper {
 public:
  explicit Housekeeper(std::function<void()> tick)
      : tick_(std::move(tick)), wake_(&mu_), thread_([this] { Run(); }) {}
  ~Housekeeper() {
    {
      qiro::MutexLock lock(&mu_);
      stopping_ = true;
      wake_.SignalAll();
    }
    thread_.join();
  }

 private:
  bool WaitASecond() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    qiro::MutexLock lock(&mu_);
    while (!stopping_ && wake_.WaitUntil(&mu_, deadline)) {
    }
    return !stopping_;
  }
  void Run() {
    while (WaitASecond()) tick_();
  }

  const std::function<void()> tick_;
  qiro::Mutex mu_;
  qiro::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// QIRO_WEBAPI_CHECK_MS: the watcher also checks this often, notices or not
// (for tests that need many checks in a short time); 0 when unset or not a
// number from 1 to 60000.
int CheckIntervalMs() {
  const char* text = getenv("QIRO_WEBAPI_CHECK_MS");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long ms = strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && ms >= 1 && ms <= 60000 ? static_cast<int>(ms) : 0;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int Serve(const ModuleSet& modules, const ServeOptions& options) {
  BlockStopSignals();
  StartReturningFreedMemory();
  signal(SIGPIPE, SIG_IGN);
  StopSignalWaiter waiter;
  ScopedLogWriter log;

  std::string host_name;
  int port = 0;
  if (!ParseListen(options.listen, &host_name, &port)) {
    fprintf(stderr, "%sqiro-webapi: --listen must be ADDR:PORT, not %s\n", StderrMark(LOG_ERR), options.listen.c_str());
    return 1;
  }
  const std::string token_file =
      options.token_file.empty() ? UnderApplianceRoot("/etc/webapi.token") : options.token_file;
  std::string token, error;
  if (!LoadOrCreateToken(token_file, &token, &error)) {
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), error.c_str());
    return 1;
  }
  const std::string web_dir = options.web_dir.empty() ? DefaultWebDir() : options.web_dir;
  struct stat st;
  const bool have_page = stat(web_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

  std::vector<std::string> allowed = options.allow_hosts;
  allowed.push_back(host_name);
  // Listening everywhere, the server is opened by the machine's name (the
  // address it prints), which it therefore answers for.
  const std::string machine = NameForEveryAddress(host_name);
  if (!machine.empty()) allowed.push_back(machine);
  // Further names, from a file that a reload reads again.
  AllowedHosts hosts(UnderApplianceRoot("/etc/webapi-allowed-hosts"));
  {
    std::string change;
    if (!hosts.Load(&change, &error)) {
      fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), error.c_str());
      return 1;
    }
  }
  // Restarts of services are counted from this server's start on.
  if (const QiroRequestScope scope(""); QLIBServiceSupervisorBoot() != 0) {
    LogLine(NowText(LOG_WARNING) + "cannot write the supervisor's boot mark; restarts count on");
  }
  // The viewer token, the watcher, the activity log and the event streams;
  // started after the stop signals are blocked, so their threads inherit it.
  LiveState live(modules, CheckIntervalMs());
  if (!live.Start(token, options.viewer_token_file, &error)) {
    fprintf(stderr, "%sqiro-webapi: %s\n", StderrMark(LOG_ERR), error.c_str());
    return 1;
  }
  // An interface change waiting from an earlier run is taken up before the
  // first request: overdue, it is set back now.
  Metrics metrics(modules);
  InterfaceGuard guard(modules, UnderApplianceRoot("/var/lib/webapi/pending-interface.json"),
                       [&live, &metrics](const Json::Value& record) {
                         LogInterfaceAudit(record);
                         live.RecordInterfaceGuard(record);
                         metrics.RecordInterfaceAudit(record);
                       });
  // The zone the live firewall manages keeps the server's own port open
  // (loopback needs no rule).
  const bool loopback = host_name == "localhost" || host_name == "::1" ||
                        host_name.compare(0, 4, "127.") == 0;
  guard.Start(loopback || port == 0 ? "" : std::to_string(port) + "/tcp");
  // Codes taken are kept on disk until they expire: a restart does not make
  // a used code good again.
  auto sessions = std::make_shared<SessionStore>(
      token, options.session_seconds * 1000,
      UnderApplianceRoot("/var/lib/webapi/signin-codes-used"), WallClockMs());
  // A session that ends, by sign-out or expiry, takes its streams along.
  sessions->OnEnd([&live](const std::string& name) { live.EndSession(name); });
  // Password sign-in through the helper, with the groups that give roles.
  PasswordSignIn passwords;
  if (options.auth_socket != "none") {
    passwords.checker = std::make_shared<PasswordChecker>(options.auth_socket);
  }
  passwords.groups.admin = options.admin_groups;
  passwords.groups.viewer = options.viewer_groups;
  EngineLimits limits;
  limits.max_connections_per_client = options.connections_per_client;
  limits.trusted_proxies = options.trusted_proxies;
  auto reach = std::make_shared<ReachProof>();
  RouteTable routes = BuildRoutes(modules, token, have_page ? web_dir : "", &guard, &metrics,
                                  &live, sessions, passwords, reach);
  routes.host_allowed = [&hosts](const std::string& name) { return hosts.Allows(name); };
  HttpEngine engine(std::move(routes), limits, allowed);
  // A guarded change ends the keep-alive connections that wait: each client's
  // next request must come through whatever the change let in.
  reach->SetIdleCloser([&engine](uint64_t serial) { engine.CloseIdleConnections(serial); });
  const bool tls = !options.tls_cert.empty();
  // Declared before the engine's context, which uses it, is made.
  const auto credentials = std::make_shared<TlsCredentials>();
  if (tls) {
    std::unique_ptr<boost::asio::ssl::context> context =
        MakeTlsContext(options.tls_cert, options.tls_key, &error, credentials);
    if (!context) {
      fprintf(stderr, "qiro-webapi: %s\n", error.c_str());
      return 1;
    }
    engine.UseTls(std::move(context));
  }
  metrics.SetConnectionSource([&engine] { return static_cast<int64_t>(engine.OpenConnections()); });
  metrics.SetEventStreamSource([&live] { return static_cast<int64_t>(live.streams().Count()); });
  metrics.SetDroppedStreamSource([&engine] { return static_cast<int64_t>(engine.DroppedStreams()); });
  int bound = 0;
  if (!engine.Listen(host_name, port, &bound, &error)) {
    fprintf(stderr, "%sqiro-webapi: cannot listen on %s: %s\n", StderrMark(LOG_ERR), options.listen.c_str(),
            error.c_str());
    return 1;
  }
  const std::string shown_name = machine.empty() ? host_name : machine;
  const std::string shown_host =
      shown_name.find(':') != std::string::npos ? "[" + shown_name + "]" : shown_name;
  // The address carries a one-time sign-in code, never the token: a browser
  // keeps addresses in its history.
  std::string code;
  if (!MintSigninCode(token, WallClockMs(), &code)) {
    fprintf(stderr, "%sqiro-webapi: cannot make a sign-in code (no random numbers)\n", StderrMark(LOG_ERR));
    return 1;
  }
  printf("qiro-webapi: serving %s on %s://%s:%d/#code=%s\n", ApplianceRoot().c_str(),
         tls ? "https" : "http", shown_host.c_str(), bound, code.c_str());
  const std::string listen_shown =
      (host_name.find(':') != std::string::npos ? "[" + host_name + "]" : host_name) + ":" +
      std::to_string(bound);
  printf("qiro-webapi: the address signs in once, within %lld minutes; a fresh one: "
         "%s signin --root %s%s%s\n",
         static_cast<long long>(kSigninCodeLifetimeMs / 60000), ProgramAsRun().c_str(),
         ApplianceRoot().c_str(),
         listen_shown == "127.0.0.1:5080" ? "" : (" --listen " + listen_shown).c_str(),
         tls ? " --https" : "");
  if (!have_page) printf("qiro-webapi: no page folder at %s; only /webapi is served\n", web_dir.c_str());
  fflush(stdout);

  // SIGHUP (systemctl reload): the token files, the allowed host names and
  // the TLS certificate and key are read again; what cannot be used keeps
  // the value held before. Never stops the server.
  const auto reload = [&] {
    std::vector<std::string> changes, problems;
    bool admin_changed = false;
    live.ReloadTokens(token_file, &changes, &problems, &admin_changed);
    // Sessions came from codes of the old token: they end with it.
    if (admin_changed) sessions->SetKey(live.AdminToken());
    std::string change, why;
    if (!hosts.Load(&change, &why)) {
      problems.push_back(why + "; the allowed host names stay");
    } else if (!change.empty()) {
      changes.push_back(change);
    }
    if (tls) {
      bool changed = false;
      if (!credentials->Load(options.tls_cert, options.tls_key, &why, &changed)) {
        problems.push_back(why + "; the certificate and key stay");
      } else if (changed) {
        changes.push_back("the TLS certificate and key (" + credentials->Describe() + ")");
      }
    }
    for (const std::string& problem : problems) {
      LogLine(NowText(LOG_WARNING) + "reload: " + problem);
    }
    for (const std::string& changed : changes) {
      LogLine(NowText() + "reload: changed " + changed +
              (admin_changed && changed.find("administrator") != std::string::npos
                   ? "; every session from a sign-in code ended"
                   : ""));
    }
    if (changes.empty() && problems.empty()) LogLine(NowText() + "reload: nothing changed");
  };
  waiter.Attach(&engine, reload);
  bool finished = false;
  {
    int ticks = 0;
    Housekeeper chores([&sessions, &passwords, &ticks] {
      sessions->ExpireSessions(WallClockMs());
      // A password session's groups and account are looked at again every
      // half minute: leaving the administrators' group or a locked account
      // ends it.
      if (++ticks % kPasswordReviewSeconds == 0) {
        ReviewPasswordSessions(sessions.get(), passwords,
                               [](const std::string& line) { LogLine(NowText() + line); });
      }
      FlushRefusedLines();
      if (TakeLargeRequestNote()) ReturnFreedMemory();
    });
    finished = engine.Run();
  }
  waiter.Detach();
  FlushRefusedLines(true);
  if (!finished) {
    // A module call that does not end must not keep the process: its
    // thread cannot be joined, so leave without running destructors.
    LogLine(NowText(LOG_WARNING) + "stopped with requests unfinished");
    log.writer().Flush();
    _exit(0);
  }
  LogLine(NowText() + "stopped");
  return 0;
}

}  // namespace host
