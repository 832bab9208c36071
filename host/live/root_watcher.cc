#include "root_watcher.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "appliance_seam.h"
#include "dispatch.h"
#include "qiro_changes.h"

namespace host {
namespace {

// The folders whose changes may change a service record or the interface.
// var/log/ and var/lock/ are left out: logs and locks change no record, and
// the activity log lives there.
const char* const kWatched[] = {"", "/var", "/var/services", "/etc", "/usr/qiro",
                                "/usr/qiro/firewall"};

constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                           IN_DELETE | IN_DELETE_SELF | IN_ATTRIB;

// Drains the inotify descriptor; true when it held anything.
bool Drain(int fd) {
  alignas(struct inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

RootWatcher::RootWatcher(const ModuleSet& modules, EventHub* hub, int safety_check_ms)
    : modules_(modules), hub_(hub), safety_check_ms_(safety_check_ms) {}

RootWatcher::~RootWatcher() {
  Stop();
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool RootWatcher::Start(std::string* error) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_fd_ < 0 || wake_fd_ < 0) {
    *error = std::string("cannot watch the root: ") + strerror(errno);
    return false;
  }
  AddWatches();
  have_snapshot_ = Snapshot(&services_, &interface_);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void RootWatcher::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) {
    // An eventfd write fails only on overflow, which a wake never reaches.
  }
  thread_.join();
}

void RootWatcher::AddWatches() {
  // Adding a watch that exists already returns it again, so this is run
  // after every batch of events to pick up folders created since.
  for (const char* folder : kWatched) {
    const std::string path = ApplianceRoot() + folder;
    inotify_add_watch(inotify_fd_, path.empty() ? "/" : path.c_str(), kMask | IN_ONLYDIR);
  }
}

void RootWatcher::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_check = Clock::now() + std::chrono::milliseconds(safety_check_ms_);
  for (;;) {
    const int timeout = static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now())
               .count()));
    // The system libraries' change feed (systemd's signals among them) wakes
    // the check as soon as they learn of a change; -1 leaves it out.
    struct pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0},
                            {QiroChangesFd(), POLLIN, 0}};
    const int n = poll(fds, fds[2].fd >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (n > 0 && (fds[2].revents & POLLIN) != 0) QiroChangesTake();
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      // Let a burst (a temporary file, its rename, the next service's)
      // settle, so that one check covers it.
      do {
        Drain(inotify_fd_);
        struct pollfd settle[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
        const int more = poll(settle, 2, kSettleMs);
        if (more > 0 && settle[0].revents != 0) return;
        if (more <= 0) break;
      } while (true);
    }
    AddWatches();
    Check();
    next_check = Clock::now() + std::chrono::milliseconds(safety_check_ms_);
  }
}

bool RootWatcher::Snapshot(std::map<std::string, Json::Value>* services, std::string* interface) {
  ApiCall listing;
  listing.api = "QIRO.Core.Service";
  listing.version = 1;
  listing.method = "get";
  Json::Value additional(Json::arrayValue);
  additional.append("status");
  additional.append("port_info");
  listing.params["additional"] = additional;
  const Json::Value answer = Dispatch(modules_, listing);
  const Json::Value& list = answer["data"]["service"];
  if (!answer["success"].isBool() || !answer["success"].asBool() || !list.isArray()) return false;
  services->clear();
  for (const Json::Value& record : list) {
    if (record.isObject() && record["service_id"].isString()) {
      (*services)[record["service_id"].asString()] = record;
    }
  }
  ApiCall conf;
  conf.api = "QIRO.Core.Service.Conf";
  conf.version = 1;
  conf.method = "get";
  const Json::Value conf_answer = Dispatch(modules_, conf);
  const Json::Value& value = conf_answer["data"]["service_fw_target_interface"];
  *interface = value.isString() ? value.asString() : "";
  return true;
}

void RootWatcher::Check() {
  ++checks_;
  std::map<std::string, Json::Value> services;
  std::string interface;
  // A listing that fails (a registry being rewritten by hand, a fault) keeps
  // the last snapshot: what changed shows once the listing works again.
  if (!Snapshot(&services, &interface)) return;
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
