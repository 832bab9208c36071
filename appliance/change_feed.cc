// The change feed: an epoll descriptor over the registered sources and one
// eventfd for the changes noted directly. The host polls the epoll
// descriptor; QiroChangesTake drains whatever is ready and hands back the
// bits gathered since the last call. The stand-in's sources (the files it
// reads, the service processes it found running) start with the first
// QiroChangesFd.
#include "change_feed.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "file_watch.h"
#include "interface_watch.h"
#include "mutex.h"
#include "process_watch.h"
#include "qiro_changes.h"

namespace appliance {
namespace {

class Feed {
 public:
  Feed() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      error_ = errno;
      return;
    }
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0) {
      error_ = errno;
      close(epoll_fd_);
      epoll_fd_ = -1;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // id 0 is the eventfd of NoteChanged
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
  }
  int fd() const { return epoll_fd_; }
  int error() const { return error_; }

  void Note(unsigned bits) {
    const unsigned parts = bits & ~(QIRO_CHANGED_SETTLED | kStepped);
    if (parts == 0) return;
    // A notice not marked settled keeps the whole take unsettled; kept in
    // the same word as the parts, so that the two are taken in together.
    pending_.fetch_or(parts | ((bits & QIRO_CHANGED_SETTLED) != 0 ? 0 : kStepped),
                      std::memory_order_release);
    if (event_fd_ >= 0) {
      const uint64_t one = 1;
      // A full counter (never in practice) still leaves it readable.
      (void)!write(event_fd_, &one, sizeof one);
    }
  }

  int Add(int fd, std::function<unsigned()> drain) {
    if (epoll_fd_ < 0 || fd < 0) return 0;
    qiro::MutexLock lock(&mu_);
    const int id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(id);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    sources_.emplace(id, Source{fd, std::move(drain)});
    return id;
  }

  void Remove(int id) {
    qiro::MutexLock lock(&mu_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    sources_.erase(it);
  }

  unsigned Take() {
    if (epoll_fd_ < 0) return Report(pending_.exchange(0, std::memory_order_acq_rel));
    unsigned bits = 0;
    {
      qiro::MutexLock lock(&mu_);
      epoll_event ready[16];
      // Level-triggered: a source drained below is no longer ready, so the
      // loop ends; one that keeps refilling is bounded by the rounds.
      for (int round = 0; round < 8; ++round) {
        const int n = epoll_wait(epoll_fd_, ready, 16, 0);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          const uint64_t id = ready[i].data.u64;
          if (id == 0) {
            uint64_t count;
            (void)!read(event_fd_, &count, sizeof count);
            continue;
          }
          auto it = sources_.find(static_cast<int>(id));
          if (it == sources_.end()) continue;
          const unsigned drained = it->second.drain();
          const unsigned parts = drained & ~(QIRO_CHANGED_SETTLED | kStepped);
          if (parts != 0) {
            bits |= parts | ((drained & QIRO_CHANGED_SETTLED) != 0 ? 0 : kStepped);
          }
        }
      }
    }
    return Report(bits | pending_.exchange(0, std::memory_order_acq_rel));
  }

 private:
  struct Source {
    int fd;
    std::function<unsigned()> drain;
  };
  // Marks a take with a notice that was not settled; never handed out.
  static constexpr unsigned kStepped = 0x80000000u;
  // What Take hands out for what it gathered: the parts, and
  // QIRO_CHANGED_SETTLED when none of their notices had kStepped.
  static unsigned Report(unsigned gathered) {
    const unsigned parts = gathered & ~(QIRO_CHANGED_SETTLED | kStepped);
    if (parts == 0) return 0;
    return (gathered & kStepped) != 0 ? parts : parts | QIRO_CHANGED_SETTLED;
  }
  int epoll_fd_ = -1;
  int event_fd_ = -1;
  int error_ = 0;
  std::atomic<unsigned> pending_{0};
  // Guards the source table and serialises draining; a drain must not add
  // or remove sources.
  qiro::Mutex mu_;
  std::map<int, Source> sources_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 1;
};

Feed& TheFeed() {
  // Kept to the end of the process: the host may poll the descriptor while
  // other statics are being destroyed.
  static Feed* feed = new Feed();
  return *feed;
}

}  // namespace

void NoteChanged(unsigned bits) { TheFeed().Note(bits); }

int AddChangeSource(int fd, std::function<unsigned()> drain) {
  return TheFeed().Add(fd, std::move(drain));
}

void RemoveChangeSource(int id) { TheFeed().Remove(id); }

}  // namespace appliance

extern "C" {

int QiroChangesFd(void) {
  appliance::Feed& feed = appliance::TheFeed();
  // The stand-in's own sources start when someone listens: a process that
  // never asks (a single call from the command line) keeps no watches.
  static std::once_flag sources;
  std::call_once(sources, [] {
    appliance::StartFileWatch();
    appliance::StartProcessWatch();
  });
  // The kernel's interface notices, worth reading only while someone
  // listens and the root reports the machine's interfaces (tried again at
  // each call until it does).
  appliance::WatchInterfaces();
  if (feed.fd() < 0) errno = feed.error();
  return feed.fd();
}

unsigned QiroChangesTake(void) { return appliance::TheFeed().Take(); }

}  // extern "C"
