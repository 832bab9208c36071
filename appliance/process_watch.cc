#include "process_watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <unordered_map>

#include "change_feed.h"
#include "mutex.h"
#include "qiro_changes.h"

namespace appliance {
namespace {

// Supervised services number in the tens; the bound only keeps a runaway
// caller from holding descriptors without limit.
constexpr size_t kMaxProcesses = 4096;

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The process descriptors sit in an epoll set of their own, which is the one
// descriptor the feed polls: a process that ended is taken out of the set
// while the feed drains it, which the feed's own table does not allow.
class ProcessWatch {
 public:
  bool Start() {
    int fd = -1;
    {
      qiro::MutexLock lock(&mu_);
      if (started_) return epoll_fd_ >= 0;
      started_ = true;
      // Without pidfd_open there is nothing to watch with.
      const int probe = OpenPidFd(getpid());
      if (probe < 0) return false;
      close(probe);
      epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
      if (epoll_fd_ < 0) return false;
      fd = epoll_fd_;
    }
    // Outside our lock: the feed calls Drain under its own.
    return AddChangeSource(fd, [this] { return Drain(); }) != 0;
  }

  void Watch(const ProcessId& process, bool (*alive)(const ProcessId&)) {
    bool ended = false;
    {
      qiro::MutexLock lock(&mu_);
      if (epoll_fd_ < 0 || process.pid <= 0) return;
      const auto it = watched_.find(process.pid);
      if (it != watched_.end()) {
        if (it->second.start_time == process.start_time) return;
        // The id was reused: the process watched before has ended.
        Drop(it);
        ended = true;
      }
      if (watched_.size() < kMaxProcesses) {
        const int pidfd = OpenPidFd(process.pid);
        if (pidfd >= 0) {
          if (!alive(process)) {
            // It ended between the caller's look and now.
            close(pidfd);
            ended = true;
          } else {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<uint64_t>(process.pid);
            if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pidfd, &ev) == 0) {
              watched_.emplace(process.pid, Entry{process.start_time, pidfd});
            } else {
              close(pidfd);
            }
          }
        } else if (errno == ESRCH) {
          ended = true;
        }
      }
    }
    if (ended) NoteChanged(QIRO_CHANGED_SERVICES);
  }

 private:
  struct Entry {
    uint64_t start_time;
    int pidfd;
  };
  using Table = std::unordered_map<pid_t, Entry>;

  void Drop(Table::iterator it) REQUIRES(mu_) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.pidfd, nullptr);
    close(it->second.pidfd);
    watched_.erase(it);
  }

  unsigned Drain() {
    qiro::MutexLock lock(&mu_);
    unsigned bits = 0;
    epoll_event ready[64];
    for (;;) {
      const int n = epoll_wait(epoll_fd_, ready, 64, 0);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const auto it = watched_.find(static_cast<pid_t>(ready[i].data.u64));
        if (it != watched_.end()) Drop(it);
        bits |= QIRO_CHANGED_SERVICES;
      }
      if (n < 64) break;
    }
    return bits;
  }

  qiro::Mutex mu_;  // taken after the change feed's lock, never before it
  bool started_ GUARDED_BY(mu_) = false;
  int epoll_fd_ GUARDED_BY(mu_) = -1;
  Table watched_ GUARDED_BY(mu_);
};

ProcessWatch& TheWatch() {
  static ProcessWatch* watch = new ProcessWatch;  // the feed may drain it until the process ends
  return *watch;
}

}  // namespace

void WatchProcessForFeed(const ProcessId& process, bool (*alive)(const ProcessId&)) {
  TheWatch().Watch(process, alive);
}

bool StartProcessWatch() { return TheWatch().Start(); }

}  // namespace appliance
