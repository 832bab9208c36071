#include "parsed_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "file_io.h"
#include "file_util.h"
#include "last_error.h"
#include "mutex.h"
#include "root.h"

namespace appliance {
namespace {

// Moves on at every change the cache takes in or is told of (ChangeEpoch).
std::atomic<uint64_t> g_epoch{1};

// What a folder's watch reports: every change of a name in it, and the
// folder's own removal or move.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// Test roots come and go, so the cache is bounded; past a bound it starts
// afresh (new inotify instance, no entries), which only costs reads.
constexpr size_t kMaxNodes = 8192;
constexpr size_t kMaxWatches = 1024;

// A cached result: the value, or the error with its last-error note.
struct Cached {
  ParseResult result;
  std::string note;
};

// One path the cache knows. `generation` moves on at every change seen, so a
// load that began before a change does not store what it read.
struct Node {
  uint64_t generation = 0;
  int wd = -1;          // the watch this node depends on; -1: none yet
  bool direct = false;  // the watch is on the path's own folder
  std::unordered_map<std::string, Cached> results;  // by parser name
};

struct Watch {
  std::string dir;
  std::unordered_set<std::string> paths;     // every node depending on it
  std::unordered_set<std::string> indirect;  // those in a folder below it
};

using qiro::DirName;

class Cache {
 public:
  // A forked child shares the parent's inotify descriptor, so one would take
  // the other's events: the child starts afresh. The lock is held across the
  // fork so that the child never inherits it taken by another thread.
  Cache() { pthread_atfork(&Cache::BeforeFork, &Cache::AfterForkParent, &Cache::AfterForkChild); }

  // Takes in the changes queued since the last drain.
  void Drain() {
    if (NothingQueued()) return;
    qiro::MutexLock lock(&mu_);
    DrainLocked();
  }

  // The cached result for `path`/`parser`, or false with the generation a
  // load must present to Store. Sets up the watch the node depends on.
  // On a hit, *epoch is the epoch under which the result was current.
  bool Find(const std::string& path, const std::string& parser, Cached* out,
            uint64_t* generation, uint64_t* epoch) {
    qiro::MutexLock lock(&mu_);
    if (thread_request_depth_ == 0) DrainLocked();
    if (nodes_.size() >= kMaxNodes || watches_.size() >= kMaxWatches) Reset();
    Node& node = nodes_[path];
    if (node.wd >= 0) {
      const auto it = node.results.find(parser);
      if (it != node.results.end()) {
        *out = it->second;
        *epoch = g_epoch.load();
        return true;
      }
    } else {
      WatchLocked(path, &node);
    }
    *generation = node.generation;
    return false;
  }

  // False when nothing was stored: a change came first, or no watch. When
  // stored, *epoch is as in Find.
  bool Store(const std::string& path, const std::string& parser, uint64_t generation,
             const Cached& cached, uint64_t* epoch) {
    qiro::MutexLock lock(&mu_);
    const auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.wd < 0 || it->second.generation != generation) {
      return false;
    }
    it->second.results[parser] = cached;
    *epoch = g_epoch.load();
    return true;
  }

  void Invalidate(const std::string& path) {
    qiro::MutexLock lock(&mu_);
    const auto it = nodes_.find(path);
    if (it != nodes_.end()) InvalidateNode(path, &it->second);
  }

  static thread_local int thread_request_depth_;

 private:
  // Whether the inotify queue is empty, asked without the lock (the common
  // case at every request's start costs one ioctl and no lock). A descriptor
  // closed meanwhile by a reset is harmless: the reset moves the epoch first.
  bool NothingQueued() const {
    const int fd = open_fd_.load();
    if (fd < 0) return true;  // no instance: nothing is cached, nothing to take in
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
  }

  static void BeforeFork() NO_THREAD_SAFETY_ANALYSIS;
  static void AfterForkParent() NO_THREAD_SAFETY_ANALYSIS;
  static void AfterForkChild() NO_THREAD_SAFETY_ANALYSIS;

  void InvalidateNode(Node* node) REQUIRES(mu_) {
    node->results.clear();
    ++node->generation;
    ++g_epoch;
  }

  // As InvalidateNode; a node watched through an ancestor is also detached,
  // so that its next lookup watches its own folder if that now exists
  // (changes inside a folder below the watched one are not reported).
  void InvalidateNode(const std::string& path, Node* node) REQUIRES(mu_) {
    InvalidateNode(node);
    if (node->wd < 0 || node->direct) return;
    const auto watch = watches_.find(node->wd);
    if (watch != watches_.end()) {
      watch->second.paths.erase(path);
      watch->second.indirect.erase(path);
    }
    node->wd = -1;
  }

  // Forgets the watch `wd` and everything that depended on it.
  void DropWatch(int wd) REQUIRES(mu_) {
    const auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    for (const std::string& path : it->second.paths) {
      const auto node = nodes_.find(path);
      if (node == nodes_.end()) continue;
      InvalidateNode(&node->second);
      node->second.wd = -1;
    }
    dir_wd_.erase(it->second.dir);
    watches_.erase(it);
  }

  void Reset() REQUIRES(mu_) {
    ++g_epoch;
    open_fd_.store(-1);
    if (fd_ >= 0) close(fd_);
    fd_ = -2;
    watches_.clear();
    dir_wd_.clear();
    for (auto& entry : nodes_) {
      InvalidateNode(&entry.second);
      entry.second.wd = -1;
    }
    if (nodes_.size() >= kMaxNodes) nodes_.clear();
  }

  void DrainLocked() REQUIRES(mu_) {
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: nothing (more) queued
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        Apply(*event);
      }
    }
  }

  void Apply(const struct inotify_event& event) REQUIRES(mu_) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      Reset();  // events were lost: nothing cached can be trusted
      return;
    }
    if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      // A moved folder stays watched under its old inode; stop that.
      if ((event.mask & IN_MOVE_SELF) != 0) inotify_rm_watch(fd_, event.wd);
      DropWatch(event.wd);
      return;
    }
    const auto it = watches_.find(event.wd);
    if (it == watches_.end()) return;
    const std::unordered_set<std::string> indirect = std::move(it->second.indirect);
    it->second.indirect.clear();
    for (const std::string& path : indirect) {
      const auto node = nodes_.find(path);
      if (node != nodes_.end()) InvalidateNode(path, &node->second);
    }
    if (event.len == 0) return;
    const std::string dir = it->second.dir == "/" ? "" : it->second.dir;
    const auto node = nodes_.find(dir + "/" + event.name);
    if (node != nodes_.end() && node->second.wd == event.wd) InvalidateNode(&node->second);
  }

  // Watches the nearest existing folder above `path` for the node. Leaves
  // the node unwatched (so nothing is stored) when inotify cannot be had.
  void WatchLocked(const std::string& path, Node* node) REQUIRES(mu_) {
    if (fd_ == -2) {
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      open_fd_.store(fd_);
    }
    if (fd_ < 0) return;
    const std::string own_dir = DirName(path);
    std::string dir = own_dir;
    int wd = -1;
    for (;;) {
      const auto known = dir_wd_.find(dir);
      if (known != dir_wd_.end()) {
        wd = known->second;
        break;
      }
      wd = inotify_add_watch(fd_, dir.c_str(), kWatchMask);
      if (wd >= 0) {
        Watch& watch = watches_[wd];
        watch.dir = dir;
        dir_wd_[dir] = wd;
        break;
      }
      if ((errno != ENOENT && errno != ENOTDIR) || dir == "/" || dir == ".") return;
      dir = DirName(dir);
    }
    Watch& watch = watches_[wd];
    node->wd = wd;
    node->direct = dir == own_dir;
    watch.paths.insert(path);
    if (!node->direct) watch.indirect.insert(path);
  }

  qiro::Mutex mu_;  // a leaf: taken after any file lock, nothing taken while held
  int fd_ GUARDED_BY(mu_) = -2;  // -2: not opened yet; -1: inotify unavailable
  std::atomic<int> open_fd_{-1};  // fd_ when open, for NothingQueued
  std::unordered_map<std::string, Node> nodes_ GUARDED_BY(mu_);
  std::unordered_map<int, Watch> watches_ GUARDED_BY(mu_);
  std::unordered_map<std::string, int> dir_wd_ GUARDED_BY(mu_);
};

thread_local int Cache::thread_request_depth_ = 0;

Cache& TheCache() {
  static Cache* cache = new Cache;  // lives as long as the process; threads may outlive main
  return *cache;
}

void Cache::BeforeFork() { TheCache().mu_.Lock(); }

void Cache::AfterForkParent() { TheCache().mu_.Unlock(); }

void Cache::AfterForkChild() {
  Cache& cache = TheCache();
  cache.Reset();
  cache.mu_.Unlock();
}

std::atomic<long> g_parse_count{0};

const char kDirectoryProbe[] = "\001directory";

// A thread's own copy of the results it looked up during requests, so that
// the many lookups of one request neither take the cache's mutex nor copy
// under it. A copy is used only while the epoch is the one it was taken
// under: any change taken in or made anywhere (a change seen, a write of
// this process, a reset) empties every thread's copy at its next lookup.
// Outside a request (no RequestSnapshot) the copy is not used, as each
// lookup then takes in changes first.
class RequestMemo {
 public:
  const Cached* Find(const std::string& path, const char* parser) {
    if (Cache::thread_request_depth_ == 0 || epoch_ != g_epoch.load()) return nullptr;
    const auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    for (const auto& entry : it->second) {
      if (strcmp(entry.first.c_str(), parser) == 0) return &entry.second;
    }
    return nullptr;
  }

  void Keep(const std::string& path, const char* parser, const Cached& cached, uint64_t epoch) {
    if (Cache::thread_request_depth_ == 0) return;
    if (epoch != epoch_ || entries_.size() >= kMaxNodes) {
      entries_.clear();
      epoch_ = epoch;
    }
    entries_[path].emplace_back(parser, cached);
  }

 private:
  uint64_t epoch_ = 0;
  std::unordered_map<std::string, std::vector<std::pair<std::string, Cached>>> entries_;
};

thread_local RequestMemo t_memo;

}  // namespace

ParseResult LoadParsedFile(const std::string& path, const char* parser_name,
                           const std::function<ParseResult(const std::string&)>& parse,
                           bool* is_cached) {
  if (const Cached* kept = t_memo.Find(path, parser_name)) {
    if (kept->result.error != 0) SetNote(kept->result.error, kept->note);
    if (is_cached != nullptr) *is_cached = true;
    return kept->result;
  }
  Cache& cache = TheCache();
  Cached cached;
  uint64_t generation = 0, epoch = 0;
  if (cache.Find(path, parser_name, &cached, &generation, &epoch)) {
    t_memo.Keep(path, parser_name, cached, epoch);
    if (cached.result.error != 0) SetNote(cached.result.error, cached.note);
    if (is_cached != nullptr) *is_cached = true;
    return cached.result;
  }
  std::string content;
  FileStamp stamp;
  int code = 0;
  code = StatFile(path, &stamp);
  if (code == 0) code = ReadFile(path, &content);
  if (code != 0) {
    cached.result = ParseResult{code, nullptr};
  } else {
    ++g_parse_count;
    cached.result = parse(content);
    if (cached.result.error != 0) {
      NoteFailure(cached.result.error, "parse", path, "not in the expected format");
    }
  }
  if (cached.result.error != 0) cached.note = CurrentNote();
  const bool stored = cache.Store(path, parser_name, generation, cached, &epoch);
  if (stored) t_memo.Keep(path, parser_name, cached, epoch);
  if (is_cached != nullptr) *is_cached = stored;
  return cached.result;
}

bool CachedIsDirectory(const std::string& path, bool* is_cached) {
  if (const Cached* kept = t_memo.Find(path, kDirectoryProbe)) {
    if (is_cached != nullptr) *is_cached = true;
    return kept->result.error == 0;
  }
  Cache& cache = TheCache();
  Cached cached;
  uint64_t generation = 0, epoch = 0;
  if (cache.Find(path, kDirectoryProbe, &cached, &generation, &epoch)) {
    t_memo.Keep(path, kDirectoryProbe, cached, epoch);
    if (is_cached != nullptr) *is_cached = true;
    return cached.result.error == 0;
  }
  struct stat st;
  cached.result.error = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : kErrNotFound;
  const bool stored = cache.Store(path, kDirectoryProbe, generation, cached, &epoch);
  if (stored) t_memo.Keep(path, kDirectoryProbe, cached, epoch);
  if (is_cached != nullptr) *is_cached = stored;
  return cached.result.error == 0;
}

uint64_t ChangeEpoch() {
  if (Cache::thread_request_depth_ == 0) TheCache().Drain();
  return g_epoch.load();
}

void InvalidateCachedFile(const std::string& path) { TheCache().Invalidate(path); }

void TakeInChanges() { TheCache().Drain(); }

RequestSnapshot::RequestSnapshot() {
  PinRootDir();
  if (Cache::thread_request_depth_++ == 0) TheCache().Drain();
}

RequestSnapshot::~RequestSnapshot() {
  --Cache::thread_request_depth_;
  UnpinRootDir();
}

long ParseCount() { return g_parse_count.load(); }

}  // namespace appliance
