#include "file_watch.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_feed.h"
#include "file_util.h"
#include "mutex.h"
#include "qiro_changes.h"
#include "root.h"

namespace appliance {
namespace {

using qiro::DirName;

// A folder's watch reports every change of a name in it and its own removal
// or move; a file's watch every change of its content or its times.
constexpr uint32_t kFolderMask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                               IN_MOVE_SELF;

// Test roots come and go in one process: both tables are bounded.
constexpr size_t kMaxPaths = 8192;
constexpr size_t kMaxWatches = 8192;
// Links followed from one path, as the kernel's own limit (ELOOP).
constexpr int kMaxLinkHops = 40;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string Joined(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

class FileWatch {
 public:
  void Remember(const std::string& path) {
    qiro::MutexLock lock(&mu_);
    auto it = paths_.find(path);
    if (it == paths_.end()) {
      if (paths_.size() >= kMaxPaths) ForgetOtherRoots();
      if (paths_.size() >= kMaxPaths) return;
      it = paths_.emplace(path, ChangedPartsOf(path)).first;
    }
    if (fd_ >= 0) WatchLocked(path, it->second, /*again=*/true);
  }

  bool Start() {
    int fd = -1;
    {
      qiro::MutexLock lock(&mu_);
      if (started_) return fd_ >= 0;
      started_ = true;
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) return false;
      // Copied first: watching a link adds the path it leads to.
      std::vector<std::pair<std::string, unsigned>> known(paths_.begin(), paths_.end());
      for (const auto& entry : known) WatchLocked(entry.first, entry.second, /*again=*/false);
      fd = fd_;
    }
    // Outside our lock: the feed calls Drain under its own, so its lock
    // comes first.
    return AddChangeSource(fd, [this] { return Drain(); }) != 0;
  }

 private:
  struct Watch {
    bool folder = false;
    std::vector<std::string> names;  // the paths it was added for
  };

  unsigned Drain() {
    qiro::MutexLock lock(&mu_);
    unsigned bits = 0;
    std::vector<std::string> again;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: nothing (more) queued
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        bits |= Apply(*event, &again);
      }
    }
    if (overflowed_) {
      overflowed_ = false;
      again.clear();
      for (const auto& entry : paths_) again.push_back(entry.first);
    }
    for (const std::string& path : again) {
      const auto it = paths_.find(path);
      if (it != paths_.end()) WatchLocked(path, it->second, /*again=*/true);
    }
    return bits;
  }

  // The bits of what `event` may have changed; paths whose watches must be
  // set up again (a folder or a file replaced) are added to `*again`.
  unsigned Apply(const struct inotify_event& event, std::vector<std::string>* again)
      REQUIRES(mu_) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Notices were lost: anything may have changed.
      overflowed_ = true;
      return QIRO_CHANGED_ALL;
    }
    const auto it = watches_.find(event.wd);
    if (it == watches_.end()) return 0;
    unsigned bits = 0;
    if (!it->second.folder) {
      for (const std::string& name : it->second.names) {
        const auto path = paths_.find(name);
        if (path != paths_.end()) bits |= path->second;
      }
      if ((event.mask & IN_IGNORED) != 0) {
        // The file is gone (or replaced): watch whatever now has its name.
        for (const std::string& name : it->second.names) again->push_back(name);
        Forget(event.wd);
      }
      return bits;
    }
    if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      for (const std::string& dir : it->second.names) bits |= Below(dir + "/", again);
      // A moved folder stays watched under its old inode; stop that.
      if ((event.mask & IN_MOVE_SELF) != 0) inotify_rm_watch(fd_, event.wd);
      if ((event.mask & IN_IGNORED) != 0) Forget(event.wd);
      return bits;
    }
    if (event.len == 0) return 0;
    for (const std::string& dir : it->second.names) {
      const std::string full = Joined(dir, event.name);
      const auto path = paths_.find(full);
      if (path != paths_.end()) {
        bits |= path->second;
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) again->push_back(full);
      }
      // A folder (or a link to one) created, removed or swapped above files
      // that were read.
      bits |= Below(full + "/", again);
    }
    return bits;
  }

  // The bits of every remembered path under `prefix`, each added to `*again`.
  unsigned Below(const std::string& prefix, std::vector<std::string>* again) REQUIRES(mu_) {
    unsigned bits = 0;
    for (auto it = paths_.lower_bound(prefix); it != paths_.end() && StartsWith(it->first, prefix);
         ++it) {
      bits |= it->second;
      again->push_back(it->first);
    }
    return bits;
  }

  // Makes room: a process that moved to another root (tests do) no longer
  // reads the files of the ones before.
  void ForgetOtherRoots() REQUIRES(mu_) {
    const std::string prefix = RootDir() + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
      it = StartsWith(it->first, prefix) ? std::next(it) : paths_.erase(it);
    }
  }

  void Forget(int wd) REQUIRES(mu_) {
    const auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    for (const std::string& name : it->second.names) {
      const auto known = by_name_.find(name);
      if (known != by_name_.end() && known->second == wd) by_name_.erase(known);
    }
    watches_.erase(it);
  }

  // Adds (or, with `again`, renews) the watch of `name`; false when there
  // is nothing to watch there.
  bool Add(const std::string& name, bool folder, bool again) REQUIRES(mu_) {
    const auto known = by_name_.find(name);
    if (known != by_name_.end() && !again) return true;
    if (known == by_name_.end() && watches_.size() >= kMaxWatches) return false;
    const int wd = inotify_add_watch(fd_, name.c_str(), folder ? kFolderMask : kFileMask);
    if (wd < 0) return false;
    if (known != by_name_.end() && known->second != wd) {
      // The name now leads to another folder or file: the old watch no
      // longer speaks for it.
      const int old = known->second;
      auto& names = watches_[old].names;
      for (auto n = names.begin(); n != names.end(); ++n) {
        if (*n == name) {
          names.erase(n);
          break;
        }
      }
      if (names.empty()) {
        inotify_rm_watch(fd_, old);
        watches_.erase(old);
      }
    }
    by_name_[name] = wd;
    Watch& watch = watches_[wd];
    watch.folder = folder;
    for (const std::string& n : watch.names) {
      if (n == name) return true;
    }
    watch.names.push_back(name);
    return true;
  }

  void WatchLocked(const std::string& path, unsigned bits, bool again) REQUIRES(mu_) {
    // Every folder from the root down to the file's own, so that a swap at
    // any level is seen; outside the root, the file's folder only. The
    // folder above the root is watched only when the root is a link, which
    // can be swapped without a notice in the root itself (a moved root
    // reports its own move); other programs' files there would wake the
    // feed for nothing.
    const std::string& root = RootDir();
    const std::string dir = DirName(path);
    std::vector<std::string> chain;
    if (root.empty() || StartsWith(path, root + "/")) {
      struct stat st;
      const bool root_is_link =
          !root.empty() && lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      const std::string top = root.empty() ? "/" : root_is_link ? DirName(root) : root;
      for (std::string d = dir;; d = DirName(d)) {
        chain.push_back(d);
        if (d == top || d == "/" || d == ".") break;
      }
    } else {
      chain.push_back(dir);
    }
    for (auto d = chain.rbegin(); d != chain.rend(); ++d) {
      if (!Add(*d, /*folder=*/true, again)) break;  // the rest does not exist yet
    }
    Add(path, /*folder=*/false, again);
    // A link, or a chain of them: the folder each hop leads into reports the
    // next hop's name there, so that retargeting or replacing a link in the
    // middle of the chain (root → a link elsewhere → the file) wakes the feed
    // as the last one does. Each hop is remembered as a path of its own and
    // watched again when its name changes.
    std::string hop = path;
    for (int hops = 0; hops < kMaxLinkHops; ++hops) {
      struct stat st;
      char target[PATH_MAX];
      if (lstat(hop.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
      const ssize_t n = readlink(hop.c_str(), target, sizeof(target) - 1);
      if (n <= 0) break;
      target[n] = '\0';
      const std::string next = target[0] == '/' ? std::string(target) : Joined(DirName(hop), target);
      if (paths_.size() >= kMaxPaths && paths_.count(next) == 0) break;
      paths_[next] |= bits;
      Add(DirName(next), /*folder=*/true, again);
      hop = next;
    }
    // A link among the folders: the folder the path leads to reports changes
    // of the file's name there.
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr && path != real) {
      const std::string target = real;
      if (paths_.size() < kMaxPaths || paths_.count(target) != 0) {
        paths_[target] |= bits;
        Add(DirName(target), /*folder=*/true, again);
      }
    }
  }

  qiro::Mutex mu_;  // taken after the change feed's lock, never before it
  bool started_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = -1;
  bool overflowed_ GUARDED_BY(mu_) = false;
  // Ordered, so that the paths under a folder are one range.
  std::map<std::string, unsigned> paths_ GUARDED_BY(mu_);
  std::unordered_map<int, Watch> watches_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> by_name_ GUARDED_BY(mu_);
};

FileWatch& TheWatch() {
  static FileWatch* watch = new FileWatch;  // the feed may drain it until the process ends
  return *watch;
}

}  // namespace

unsigned ChangedPartsOf(const std::string& path) {
  const std::string& root = RootDir();
  if (!StartsWith(path, root + "/")) return QIRO_CHANGED_ALL;
  const std::string rel = path.substr(root.size() + 1);
  struct Part {
    const char* prefix;  // a file, or a folder when it ends in '/'
    unsigned bits;
  };
  static const Part kParts[] = {
      {"usr/qiro/services.json", QIRO_CHANGED_SERVICES},
      {"var/services/", QIRO_CHANGED_SERVICES},
      {"var/run/", QIRO_CHANGED_SERVICES},
      {"usr/qiro/firewall/", QIRO_CHANGED_FIREWALL},
      {"var/log/firewall-reload.log", QIRO_CHANGED_FIREWALL},
      // The system settings, among them the firewall's target interface.
      {"etc/qiroinfo.conf", QIRO_CHANGED_FIREWALL | QIRO_CHANGED_SYSTEM},
      {"etc/interfaces.json", QIRO_CHANGED_NETWORK},
      {"etc/ntp.conf", QIRO_CHANGED_SYSTEM},
      // Texts name the services and the port definitions.
      {"usr/qiro/qiroman/", QIRO_CHANGED_SERVICES | QIRO_CHANGED_FIREWALL},
      {"usr/qiro/strings/", QIRO_CHANGED_SERVICES | QIRO_CHANGED_FIREWALL},
  };
  for (const Part& part : kParts) {
    const std::string prefix = part.prefix;
    if (prefix.back() == '/' ? StartsWith(rel, prefix) : rel == prefix) return part.bits;
  }
  return QIRO_CHANGED_ALL;  // the fault file among them: it can change any answer
}

void WatchFileForFeed(const std::string& path) { TheWatch().Remember(path); }

bool StartFileWatch() { return TheWatch().Start(); }

}  // namespace appliance
