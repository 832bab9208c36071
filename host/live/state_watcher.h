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
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "call_pipeline.h"
#include "event_hub.h"
#include "module_log.h"
#include "module_loader.h"
#include "qiro_changes.h"

namespace host {

// How a burst of notices is let settle before one check, in milliseconds.
// A notice the libraries mark settled (QIRO_CHANGED_SETTLED: the unit
// mirror's, applied as systemd sent it) has nothing more of itself to
// wait for, so its burst ends at the first quiet moment; any other (a
// file written through a temporary file and its rename) is let settle
// longer, so that one check covers the whole write. Either way a burst
// that keeps going is checked once it has lasted its longest, and checks
// keep a gap between them (`gap_ms`, or as long as the last check took):
// a unit that flaps costs a listing every few milliseconds at most, and
// half the watcher's time at most, never a tight loop.
struct WatcherSettle {
  int quick_ms = 2;            // quiet that ends a burst of settled notices
  int files_ms = 30;           // quiet that ends any other burst
  int quick_longest_ms = 30;   // a settled burst that keeps going is checked after this
  int files_longest_ms = 300;  // and any other after this
  int gap_ms = 5;              // from one check's end to the next's start, at least
};

class StateWatcher {
 public:
  // How often the watcher checks when the libraries offer no change feed.
  static constexpr int kFallbackCheckMs = 1000;

  // Borrows `modules` and `hub`, which must outlive the watcher. With
  // `check_ms` > 0 it also checks every `check_ms` whether or not a notice
  // came. `write` takes the lines of its checks and its own (by default
  // they go where syslog sends them).
  StateWatcher(const ModuleSet& modules, EventHub* hub, int check_ms = 0,
               ModuleLineWriter write = WriteModuleLine,
               WatcherSettle settle = WatcherSettle());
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
  // Takes in the burst of notices the feed woke for, into `*bits`, until it
  // settles (see WatcherSettle) and `not_before` has passed. False when Stop
  // was called meanwhile.
  bool Gather(int feed, std::chrono::steady_clock::time_point not_before, unsigned* bits);
  // What the listing and the firewall interface depend on; the machine's
  // interfaces are QIRO_CHANGED_NETWORK.
  static constexpr unsigned kListingBits =
      QIRO_CHANGED_SERVICES | QIRO_CHANGED_FIREWALL | QIRO_CHANGED_SYSTEM;
  // Takes a snapshot of what `bits` (QIRO_CHANGED_*) name and publishes its
  // differences from the last one.
  void Check(unsigned bits);
  // Reads the machine's interfaces; whether they differ from the last seen.
  bool CheckInterfaces();
  bool Snapshot(std::map<std::string, Json::Value>* services, std::string* interface);

  const CallPipeline pipeline_;  // no observers: the server's own calls are not the clients'
  EventHub* const hub_;
  const int check_ms_;
  const ModuleLineWriter write_;
  const WatcherSettle settle_;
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
