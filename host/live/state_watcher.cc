#include "state_watcher.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "dispatch.h"
#include "qiro_changes.h"
#include "qiro_network.h"
#include "qiro_request.h"
#include "qlib_core.h"

namespace host {
namespace {

// Where the firewall's target interface is kept, and what an unset one means.
const char kSystemConf[] = "/etc/qiroinfo.conf";
const char kTargetKey[] = "service_fw_target_interface";
const char kAllInterfaces[] = "all";

// Waits for `fds` up to `timeout_ms` (-1: for ever); the poll's result.
int Wait(struct pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    const int n = poll(fds, count, timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

StateWatcher::StateWatcher(const ModuleSet& modules, EventHub* hub, int check_ms,
                           ModuleLineWriter write, WatcherSettle settle)
    : pipeline_(modules),
      hub_(hub),
      check_ms_(check_ms),
      write_(std::move(write)),
      settle_(settle),
      module_log_("the watcher's checks", write_) {}

StateWatcher::~StateWatcher() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool StateWatcher::Start(std::string* error) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    *error = std::string("cannot start the watcher: ") + strerror(errno);
    return false;
  }
  {
    ModuleLogCapture capture;
    have_snapshot_ = Snapshot(&services_, &interface_);
    module_log_.Report(capture.Lines());
  }
  Json::Value interfaces(Json::arrayValue);
  {
    const QiroRequestScope scope("");
    if (qiro::network::EnumInterfacesStatus(interfaces) != 0) interfaces_.swap(interfaces);
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void StateWatcher::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) {
    // An eventfd write fails only on overflow, which a wake never reaches.
  }
  thread_.join();
}

void StateWatcher::Run() {
  const int feed = QiroChangesFd();
  int interval = check_ms_;
  if (feed < 0) {
    if (interval <= 0) interval = kFallbackCheckMs;
    write_(LOG_WARNING, std::string("the system libraries offer no change feed (") +
                            strerror(errno) + "): the watcher checks every " +
                            std::to_string(interval) + " ms");
  }
  struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {feed, POLLIN, 0}};
  const nfds_t count = feed >= 0 ? 2 : 1;
  // When the next check may start: a gap after the last one, at least as
  // long as it took, so that a unit that flaps keeps the watcher listing
  // half the time at most.
  std::chrono::steady_clock::time_point next_check;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int n = Wait(fds, count, interval > 0 ? interval : -1);
    if (n < 0 || fds[0].revents != 0) return;
    // A check asked for by the interval (or with no feed) covers everything;
    // one woken by the feed covers what its bits name.
    unsigned bits = QIRO_CHANGED_ALL;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      bits = 0;
      if (!Gather(feed, next_check, &bits)) return;
    }
    // The feed can wake with nothing to tell (a watch that saw a file
    // nothing reads): then there is nothing to check.
    if (bits == 0) continue;
    const auto began = std::chrono::steady_clock::now();
    Check(bits);
    const auto ended = std::chrono::steady_clock::now();
    next_check = ended + std::max<std::chrono::steady_clock::duration>(
                             std::chrono::milliseconds(settle_.gap_ms), ended - began);
  }
}

bool StateWatcher::Gather(int feed, std::chrono::steady_clock::time_point not_before,
                          unsigned* bits) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  bool settled = true;
  for (;;) {
    const unsigned taken = QiroChangesTake();
    if ((taken & QIRO_CHANGED_ALL) != 0) {
      *bits |= taken & QIRO_CHANGED_ALL;
      settled = settled && (taken & QIRO_CHANGED_SETTLED) != 0;
    }
    if (*bits == 0) return true;
    const Clock::time_point now = Clock::now();
    Clock::time_point due =
        std::min(now + milliseconds(settled ? settle_.quick_ms : settle_.files_ms),
                 began + milliseconds(settled ? settle_.quick_longest_ms
                                              : settle_.files_longest_ms));
    due = std::max(due, not_before);
    if (due <= now) return true;
    // Rounded up: a wait never ends before what it waits for.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
    struct pollfd more[2] = {{wake_fd_, POLLIN, 0}, {feed, POLLIN, 0}};
    const int n = Wait(more, 2, static_cast<int>((left + 999) / 1000));
    if (n > 0 && more[0].revents != 0) return false;
    // Quiet until it was due: the burst is over (or has lasted its longest).
    if (n <= 0) return true;
  }
}

bool StateWatcher::CheckInterfaces() {
  Json::Value interfaces(Json::arrayValue);
  {
    const QiroRequestScope scope("");
    if (qiro::network::EnumInterfacesStatus(interfaces) == 0) return false;
  }
  const bool changed = !interfaces_.isNull() && interfaces != interfaces_;
  interfaces_.swap(interfaces);
  return changed;
}

bool StateWatcher::Snapshot(std::map<std::string, Json::Value>* services,
                            std::string* interface) {
  ApiCall listing;
  listing.api = "QIRO.Core.Service";
  listing.version = 1;
  listing.method = "get";
  // As the page lists them: services that take no start or stop action
  // (iscsitrg) are listed only with allow_control.
  Json::Value additional(Json::arrayValue);
  additional.append("status");
  additional.append("allow_control");
  additional.append("port_info");
  listing.params["additional"] = additional;
  const Json::Value answer = pipeline_.Run(listing, Origin());
  const Json::Value& list = answer["data"]["service"];
  if (!answer["success"].isBool() || !answer["success"].asBool() || !list.isArray()) return false;
  services->clear();
  for (const Json::Value& record : list) {
    if (record.isObject() && record["service_id"].isString()) {
      (*services)[record["service_id"].asString()] = record;
    }
  }
  // The setting as Conf get reports it, read without its write of the
  // default: "" when it cannot be read.
  const QiroRequestScope scope("");
  char value[1024] = "";
  const int read = QLIBCFileGetKeyValue(kSystemConf, kTargetKey, value, sizeof(value), 0);
  *interface = read < 0 ? "" : read == 0 ? kAllInterfaces : value;
  return true;
}

void StateWatcher::Check(unsigned bits) {
  ++checks_;
  // Before the first snapshot, everything is new.
  if (!have_snapshot_) bits = QIRO_CHANGED_ALL;
  // The interfaces alone changed: the listing and the setting are as they were.
  if ((bits & kListingBits) == 0) {
    if ((bits & QIRO_CHANGED_NETWORK) != 0 && CheckInterfaces()) hub_->Publish("resync", "{}");
    return;
  }
  std::map<std::string, Json::Value> services;
  std::string interface;
  bool ok = false;
  {
    ModuleLogCapture capture;
    ok = Snapshot(&services, &interface);
    module_log_.Report(capture.Lines());
  }
  // A listing that fails (a registry being rewritten by hand, a fault) keeps
  // the last snapshot: what changed shows once the listing works again.
  if (!ok) return;
  if (!have_snapshot_) {
    services_.swap(services);
    interface_ = interface;
    have_snapshot_ = true;
    hub_->Publish("resync", "{}");
    return;
  }
  bool removed = false;
  for (const auto& old : services_) removed = removed || services.count(old.first) == 0;
  for (const auto& current : services) {
    const auto old = services_.find(current.first);
    if (old != services_.end() && old->second == current.second) continue;
    Json::Value data(Json::objectValue);
    data["service_id"] = current.first;
    data["record"] = current.second;
    hub_->Publish("service", EncodeAnswer(data));
  }
  // The interfaces (a cable unplugged, an interface added): clients read
  // them again, with the rest.
  if ((bits & QIRO_CHANGED_NETWORK) != 0 && CheckInterfaces()) removed = true;
  if (removed) hub_->Publish("resync", "{}");
  if (interface != interface_ && !interface.empty()) {
    Json::Value data(Json::objectValue);
    data["interface"] = interface;
    hub_->Publish("interface", EncodeAnswer(data));
  }
  services_.swap(services);
  if (!interface.empty()) interface_ = interface;
}

}  // namespace host
