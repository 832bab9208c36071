// The one watcher of the appliance's state for the whole server: it learns
// of changes to the root's state and configuration from inotify (var/,
// var/services/, etc/, usr/qiro/, usr/qiro/firewall/) and, as a safety net
// for what writes no file (a service process that dies), re-checks every
// kSafetyCheckMs. Each check takes the service listing (QIRO.Core.Service
// get with "status" and "port_info") and the firewall interface through
// Dispatch, compares them with the last ones seen and publishes only what
// changed: a "service" event per changed record, an "interface" event, and
// "resync" when a service disappeared. Clients never poll; this thread does,
// once for all of them.
//
// Start and Stop are called from one thread; the watcher's own thread is
// the only one that touches its snapshot.
#pragma once

#include <json/value.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "event_hub.h"
#include "module_loader.h"

namespace host {

class RootWatcher {
 public:
  static constexpr int kSafetyCheckMs = 1000;
  // How long a burst of file events is let settle before one check.
  static constexpr int kSettleMs = 30;

  // Borrows `modules` and `hub`, which must outlive the watcher.
  RootWatcher(const ModuleSet& modules, EventHub* hub, int safety_check_ms = kSafetyCheckMs);
  ~RootWatcher();
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;

  // Takes the first snapshot (publishing nothing) and starts the thread.
  // False with `*error` when inotify cannot be set up.
  bool Start(std::string* error);

  // Stops and joins the thread; safe to call twice.
  void Stop();

  // Checks run since the start, for tests and metrics.
  uint64_t Checks() const { return checks_.load(); }

 private:
  void Run();
  void AddWatches();
  // Takes a snapshot and publishes its differences from the last one.
  void Check();
  bool Snapshot(std::map<std::string, Json::Value>* services, std::string* interface);

  const ModuleSet& modules_;
  EventHub* const hub_;
  const int safety_check_ms_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> checks_{0};
  // Touched by the watcher's thread only (and by Start before it runs).
  std::map<std::string, Json::Value> services_;
  std::string interface_;
  bool have_snapshot_ = false;
};

}  // namespace host
