// The one watcher of the appliance's state for the whole server. It waits on
// the system libraries' change feed (qiro_changes.h) and, when something may
// have changed, lets a burst settle and checks: the service listing
// (QIRO.Core.Service get with "status" and "port_info", through the call
// pipeline as any call) and the firewall interface (read from the system
// configuration, never through Conf get, which writes a default). It
// compares them with the last ones seen and publishes only what changed: a
// "service" event per changed record, an "interface" event, and "resync"
// when a service disappeared or the machine's network interfaces changed.
// Clients never poll; the watcher does not either, unless the libraries
// offer no feed (then it checks every `check_ms`) or a check interval is
// asked for (tests). A check writes no file, and the module's log lines of
// its checks are written only when what they say changes (module_log.h).
//
// Start and Stop are called from one thread; the watcher's own thread is
// the only one that touches its snapshot.
#pragma once

#include <json/value.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "call_pipeline.h"
#include "event_hub.h"
#include "module_log.h"
#include "module_loader.h"

namespace host {

class StateWatcher {
 public:
  // How often the watcher checks when the libraries offer no change feed.
  static constexpr int kFallbackCheckMs = 1000;
  // How long a burst of notices is let settle before one check.
  static constexpr int kSettleMs = 30;

  // Borrows `modules` and `hub`, which must outlive the watcher. With
  // `check_ms` > 0 it also checks every `check_ms` whether or not a notice
  // came. `write` takes the lines of its checks and its own (by default
  // they go where syslog sends them).
  StateWatcher(const ModuleSet& modules, EventHub* hub, int check_ms = 0,
               ModuleLineWriter write = WriteModuleLine);
  ~StateWatcher();
  StateWatcher(const StateWatcher&) = delete;
  StateWatcher& operator=(const StateWatcher&) = delete;

  // Takes the first snapshot (publishing nothing) and starts the thread.
  // False with `*error` when it cannot make its wake-up descriptor.
  bool Start(std::string* error);

  // Stops and joins the thread; safe to call twice.
  void Stop();

  // Checks run since the start, for tests.
  uint64_t Checks() const { return checks_.load(); }

 private:
  void Run();
  // Takes a snapshot and publishes its differences from the last one.
  void Check();
  bool Snapshot(std::map<std::string, Json::Value>* services, std::string* interface);

  const CallPipeline pipeline_;  // no observers: the server's own calls are not the clients'
  EventHub* const hub_;
  const int check_ms_;
  const ModuleLineWriter write_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> checks_{0};
  // Touched by the watcher's thread only (and by Start before it runs).
  std::map<std::string, Json::Value> services_;
  std::string interface_;
  bool have_snapshot_ = false;
  Json::Value interfaces_;  // the last interface list; null before the first
  QuietModuleLog module_log_;
};

}  // namespace host
