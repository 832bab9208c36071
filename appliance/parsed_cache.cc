#include "parsed_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file_io.h"
#include "file_watch.h"
#include "last_error.h"
#include "mutex.h"
#include "no_wait.h"
#include "root.h"
#include "thread_state.h"

namespace appliance {
namespace {

std::atomic<long> g_parse_count{0};

// Test roots come and go, so the cache is bounded; past the bound it starts
// afresh, which only costs reads.
constexpr size_t kMaxNodes = 8192;

// How far apart two file times must be to tell two changes apart. The
// kernel stamps files from its coarse clock, which moves once a tick; a
// file whose times carry no fraction of a second is taken to be on a file
// system that keeps whole seconds (or two, as FAT does).
int64_t Granularity(const FileStamp& stamp) {
  static const int64_t tick = [] {
    struct timespec res;
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t{10000000};
    const int64_t ns = static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
    return ns > 0 ? ns : int64_t{10000000};
  }();
  if (stamp.mtime_ns % 1000000000 == 0 && stamp.ctime_ns % 1000000000 == 0) return 2000000000;
  return tick;
}

bool Trusted(const FileStamp& stamp, int64_t checked_at) {
  return StampTrusted(stamp, checked_at);
}

// A parse of one version of a file: the value, or the error with its
// last-error note.
struct Cached {
  ParseResult result;
  FileNote note;
};

using Parses = std::vector<std::pair<const char*, Cached>>;  // by parser name

const Cached* FindParse(const Parses& parses, const char* parser) {
  for (const auto& parse : parses) {
    if (strcmp(parse.first, parser) == 0) return &parse.second;
  }
  return nullptr;
}

// The version of a file the cache holds: its stamp and its parses. While
// the stamp is not trusted, the content is kept too, so that reading the
// file again can tell whether the parses still hold.
struct Node {
  FileStamp stamp;
  bool trusted = false;
  std::string content;
  Parses parses;
};

class Cache {
 public:
  // A forked child must not inherit the lock taken by another thread.
  Cache() { pthread_atfork(&Cache::BeforeFork, &Cache::AfterForkParent, &Cache::AfterForkChild); }

  // The parse of `path` by `parser` when the cache holds the version
  // `stamp` and trusts it. Sets `*first_seen` when the path is new to the
  // cache.
  bool Find(const std::string& path, const FileStamp& stamp, const char* parser, Cached* out,
            bool* first_seen) {
    qiro::MutexLock lock(&mu_);
    return FindLocked(path, stamp, parser, out, first_seen);
  }

  // Find for no-wait mode: the lock only when it is free at once (false
  // with `*busy` set otherwise), and a path new to the cache is left new,
  // so that the lookup that reads it watches it as a first lookup does.
  bool TryFind(const std::string& path, const FileStamp& stamp, const char* parser, Cached* out,
               bool* busy) {
    if (!mu_.TryLock()) {
      *busy = true;
      return false;
    }
    const auto it = nodes_.find(path);
    bool found = false;
    if (it != nodes_.end() && it->second.trusted && it->second.stamp == stamp) {
      if (const Cached* parse = FindParse(it->second.parses, parser)) {
        *out = *parse;
        found = true;
      }
    }
    mu_.Unlock();
    return found;
  }

  // Whether the cache knows `path`, for no-wait mode (Seen without making
  // it known); false with `*busy` set when the lock is held.
  bool TryKnown(const std::string& path, bool* busy) {
    if (!mu_.TryLock()) {
      *busy = true;
      return false;
    }
    const bool known = nodes_.count(path) > 0;
    mu_.Unlock();
    return known;
  }

 private:
  bool FindLocked(const std::string& path, const FileStamp& stamp, const char* parser,
                  Cached* out, bool* first_seen) REQUIRES(mu_) {
    if (nodes_.size() >= kMaxNodes) nodes_.clear();
    const auto inserted = nodes_.try_emplace(path);
    *first_seen = inserted.second;
    const Node& node = inserted.first->second;
    if (!node.trusted || !(node.stamp == stamp)) return false;
    const Cached* parse = FindParse(node.parses, parser);
    if (parse == nullptr) return false;
    *out = *parse;
    return true;
  }

 public:
  // After a read of the version `stamp`, begun at `checked_at`: the parse
  // held for the same version and content, if any; the node's trust is
  // brought up to date either way.
  bool Reuse(const std::string& path, const FileStamp& stamp, int64_t checked_at,
             const std::string& content, const char* parser, Cached* out) {
    qiro::MutexLock lock(&mu_);
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) return false;
    Node& node = it->second;
    if (!(node.stamp == stamp) || (!node.trusted && node.content != content)) return false;
    node.trusted = Trusted(stamp, checked_at);
    if (node.trusted) std::string().swap(node.content);
    const Cached* parse = FindParse(node.parses, parser);
    if (parse == nullptr) return false;
    *out = *parse;
    return true;
  }

  // Keeps a parse of the version `stamp` read at `checked_at`. Two threads
  // that read two versions may store them in either order: a later check
  // stats the file and finds out which one holds.
  void Store(const std::string& path, const FileStamp& stamp, int64_t checked_at,
             const std::string& content, const char* parser, const Cached& cached) {
    qiro::MutexLock lock(&mu_);
    Node& node = nodes_[path];
    if (!(node.stamp == stamp) || (!node.trusted && node.content != content)) {
      node = Node();
      node.stamp = stamp;
      node.content = content;
    }
    node.trusted = Trusted(stamp, checked_at);
    if (node.trusted) std::string().swap(node.content);
    for (auto& parse : node.parses) {
      if (strcmp(parse.first, parser) == 0) {
        parse.second = cached;
        return;
      }
    }
    node.parses.emplace_back(parser, cached);
  }

  // Whether `path` is new to the cache; it is known from now on.
  bool Seen(const std::string& path) {
    qiro::MutexLock lock(&mu_);
    if (nodes_.size() >= kMaxNodes) nodes_.clear();
    return nodes_.try_emplace(path).second;
  }

  void Invalidate(const std::string& path) {
    qiro::MutexLock lock(&mu_);
    nodes_.erase(path);
  }

 private:
  static void BeforeFork() NO_THREAD_SAFETY_ANALYSIS;
  static void AfterForkParent() NO_THREAD_SAFETY_ANALYSIS;
  static void AfterForkChild() NO_THREAD_SAFETY_ANALYSIS;

  qiro::Mutex mu_;  // a leaf: taken after any file lock, nothing taken while held
  std::unordered_map<std::string, Node> nodes_ GUARDED_BY(mu_);
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // lives as long as the process; threads may outlive main
  return *cache;
}

void Cache::BeforeFork() { TheCache().mu_.Lock(); }
void Cache::AfterForkParent() { TheCache().mu_.Unlock(); }
void Cache::AfterForkChild() { TheCache().mu_.Unlock(); }


// What the calling thread has checked since its current mark: each path's
// stat and the parses found for it. The many lookups of one request take
// neither the cache's lock nor a system call after the first of each file.
struct Checked {
  uint64_t mark = 0;     // the check the fields below belong to
  bool stamped = false;  // the file has been checked
  int error = 0;         // the stat's failure, with its note:
  int note_err = 0;      // its errno, the whole note but for the path,
  FileNote note;         // else (a file of another type) the note itself
  ParseResult failure;   // {error, null}, as lookups answer it
  FileStamp stamp;
  int64_t checked_at = 0;
  Parses parses;
  bool dir_probed = false;
  bool is_dir = false;
  // As the folder of other paths: whether this check stat'ed it and found
  // it missing, and how many files in it this check found missing.
  bool folder_probed = false;
  bool folder_missing = false;
  int missing_below = 0;

  // Kept from check to check: what the thread last found of the path as a
  // folder, and whether it has told the cache of the path.
  enum class Folder : unsigned char { kUnknown, kWasMissing, kPresent };
  Folder folder_seen = Folder::kUnknown;
  bool told_cache = false;
  // The entry of the folder that holds the path (null until its first
  // stat): entries stay put in the thread's map until it is emptied, which
  // empties them all.
  Checked* folder = nullptr;
  // Parses that the cache held and trusted for the version `held_stamp`,
  // kept by the thread from check to check: while a check's stat finds
  // that version, they are used without the cache's lock.
  FileStamp held_stamp;
  Parses held;

  // Unchecked again, keeping the buffers; the parses' values are let go.
  void Reset() {
    stamped = false;
    error = 0;
    note_err = 0;
    note.Clear();
    stamp = FileStamp();
    checked_at = 0;
    parses.clear();
    dir_probed = false;
    is_dir = false;
    folder_probed = false;
    folder_missing = false;
    missing_below = 0;
  }
};

// The stat calls of every thread, summed only when asked: one count that
// every thread's every stat wrote would be a cache line passed from core to
// core, and the lookups that read the cache's own globals beside it would
// wait for it too. Each thread counts in its own slot, listed here while it
// runs; a thread that ends leaves its count behind.
class StatCounts {
 public:
  void Add(const std::atomic<long>* slot) {
    qiro::MutexLock lock(&mu_);
    slots_.push_back(slot);
  }
  // Add when the lock is free at once (no-wait mode); false otherwise.
  bool TryAdd(const std::atomic<long>* slot) {
    if (!mu_.TryLock()) return false;
    slots_.push_back(slot);
    mu_.Unlock();
    return true;
  }
  void Remove(const std::atomic<long>* slot) {
    qiro::MutexLock lock(&mu_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (*it == slot) {
        ended_ += slot->load(std::memory_order_relaxed);
        slots_.erase(it);
        return;
      }
    }
  }
  long Sum() {
    qiro::MutexLock lock(&mu_);
    long sum = ended_;
    for (const auto* slot : slots_) sum += slot->load(std::memory_order_relaxed);
    return sum;
  }

 private:
  qiro::Mutex mu_;  // a leaf, taken when a thread starts or ends and when the count is read
  std::vector<const std::atomic<long>*> slots_ GUARDED_BY(mu_);
  long ended_ GUARDED_BY(mu_) = 0;
};

StatCounts& TheStatCounts() {
  static StatCounts* counts = new StatCounts;  // threads may end after main
  return *counts;
}

// The calling thread's requests and checks, in one thread-local object:
// each access to thread-local storage of a shared library is a call.
class ThreadChecks {
 public:
  // Listed at its first stat rather than at its construction: a
  // thread-local object that a constructor must make is checked for at
  // every access.
  ~ThreadChecks() {
    if (counted_) TheStatCounts().Remove(&stats_);
  }

  // Counts one stat; only this thread writes its slot.
  void CountStat() {
    if (!counted_) {
      // In no-wait mode the slot is listed only when that waits for no
      // one; its count is kept meanwhile and summed once it is listed.
      if (!NoWait()) {
        TheStatCounts().Add(&stats_);
        counted_ = true;
      } else {
        counted_ = TheStatCounts().TryAdd(&stats_);
      }
    }
    stats_.store(stats_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // CheckMark.
  uint64_t Mark() { return depth_ > 0 ? mark_ : ++marks_; }
  void BeginRequest() {
    if (depth_++ == 0) request_ = mark_ = ++marks_;
  }
  uint64_t Request() const { return depth_ > 0 ? request_ : 0; }
  void EndRequest() { --depth_; }
  void Recheck() {
    if (depth_ > 0) mark_ = ++marks_;
  }

  // A new mark forgets what was checked under the last one. The entries
  // themselves (the paths, their buffers) are kept for the next request,
  // which reads mostly the same files: an entry of an earlier mark is reset
  // in place when it is next looked up, rather than freed and allocated
  // again. Only a thread that has seen many files (roots come and go) lets
  // them go, and only as its outermost lookup begins (BeginLookup): an entry
  // stays put while any lookup of the thread is under way, whatever else
  // that lookup finds or adds (its folder's entry, a nested lookup).
  //
  // The entry of `path` under the current lookup's mark, or null. Only
  // between BeginLookup and EndLookup.
  Checked* Find(const std::string& path) {
    const auto it = checked_.find(path);
    return it == checked_.end() ? nullptr : Fresh(&it->second, checked_mark_);
  }
  Checked* Add(const std::string& path) {
    Checked* checked = &checked_[path];
    checked->mark = checked_mark_;
    return checked;
  }
  // `checked` (an entry of this thread) as of the current check.
  Checked* Fresh(Checked* checked, uint64_t mark) {
    if (checked->mark != mark) {
      checked->Reset();
      checked->mark = mark;
    }
    return checked;
  }

  // Begins a lookup, which checks under one mark throughout. The outermost
  // lookup takes the current mark; at a new one, a thread that has seen many
  // files forgets them all, here and nowhere else, before any entry is
  // handed out. Lookups nest (a file's watch or a parser may look files up):
  // an inner one checks under the outer one's mark and frees nothing.
  void BeginLookup() {
    if (lookups_++ > 0) return;
    const uint64_t mark = Mark();
    if (mark != checked_mark_) {
      if (checked_.size() > kKeptEntries) checked_.clear();
      checked_mark_ = mark;
    }
  }
  void EndLookup() { --lookups_; }

  // Stats `path` for the current check: 0 and its stamp, or an error code
  // with the note. A file in a folder that this check found missing is
  // missing too, with no call of its own: the walk to it would fail where
  // the folder's did. A folder is stat'ed when the thread's last check found
  // it missing, before its first file, and when two of its files are found
  // missing in one check; so the many files of a missing folder (the
  // services' states before any start) cost one call a request, and a
  // folder that is there costs none after the first time.
  int Stat(const std::string& path, Checked* checked) {
    FileStamp* const stamp = &checked->stamp;
    Checked* folder = checked->folder;
    if (folder == nullptr) {
      const std::string::size_type slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        CountStat();
        return StatFile(path, stamp);
      }
      folder_path_.assign(path, 0, slash);
      folder = Find(folder_path_);
      if (folder == nullptr) folder = Add(folder_path_);
      checked->folder = folder;
    } else {
      folder = Fresh(folder, checked_mark_);
    }
    if (!folder->folder_probed && folder->folder_seen == Checked::Folder::kWasMissing) {
      ProbeFolder(folder, path);
    }
    if (folder->folder_probed && folder->folder_missing) return NoteIoFailure("stat", path, ENOENT);
    CountStat();
    const int error = StatFile(path, stamp);
    if (error != 0 && CurrentFileNote().err == ENOENT && !folder->folder_probed &&
        folder->folder_seen == Checked::Folder::kUnknown && ++folder->missing_below == 2) {
      ProbeFolder(folder, path);
    }
    return error;
  }

 private:
  static constexpr size_t kKeptEntries = 4096;
  int depth_ = 0;         // requests open on this thread
  uint64_t marks_ = 0;    // the last mark handed out on this thread
  uint64_t mark_ = 0;     // the current request's mark
  uint64_t request_ = 0;  // the outermost request's first mark
  uint64_t checked_mark_ = 0;  // the mark the thread's entries are checked under
  int lookups_ = 0;            // lookups under way on this thread

  // Stats `folder`, the folder of `path`.
  void ProbeFolder(Checked* folder, const std::string& path) {
    CountStat();
    struct stat st;
    folder->folder_probed = true;
    folder_path_.assign(path, 0, path.rfind('/'));
    folder->folder_missing = StatPath(folder_path_, &st) != 0 && errno == ENOENT;
    folder->folder_seen =
        folder->folder_missing ? Checked::Folder::kWasMissing : Checked::Folder::kPresent;
  }

  std::unordered_map<std::string, Checked> checked_;  // what was checked under it
  std::string folder_path_;  // a buffer kept for its capacity
  std::atomic<long> stats_{0};
  bool counted_ = false;
};

thread_local ThreadChecks* t_checks = nullptr;

ThreadChecks& Checks() { return ThreadState(&t_checks); }

// One lookup of the calling thread, from its first use of the thread's
// entries to its return.
class Lookup {
 public:
  explicit Lookup(ThreadChecks* checks) : checks_(checks) { checks_->BeginLookup(); }
  ~Lookup() { checks_->EndLookup(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

 private:
  ThreadChecks* const checks_;
};

const Cached& Kept(Checked* checked, const char* parser, const Cached& cached) {
  checked->parses.emplace_back(parser, cached);
  return checked->parses.back().second;
}

// Keeps a parse the cache trusted for the thread's later checks.
const Cached& Held(Checked* checked, const char* parser, const Cached& cached) {
  checked->held.emplace_back(parser, cached);
  return checked->held.back().second;
}

const ParseResult& Answer(const Cached& cached) {
  if (cached.result.error != 0) SetNote(cached.note);
  return cached.result;
}

}  // namespace

// A change after `checked_at_ns` gets times no earlier than checked_at_ns
// (both come from the clock that stamps files) rounded down to the file
// system's granule, so a stamp whose own times lie a granule before that
// differs from any later one.
bool StampTrusted(const FileStamp& stamp, int64_t checked_at_ns) {
  const int64_t limit = checked_at_ns - Granularity(stamp);
  return stamp.ctime_ns <= limit && stamp.mtime_ns <= limit;
}

uint64_t CheckMark() { return Checks().Mark(); }

uint64_t CurrentRequest() { return Checks().Request(); }

const ParseResult& LookupParsedFile(const std::string& path, const char* parser_name,
                                    Parser parse) {
  Cache& cache = TheCache();
  ThreadChecks& checks = Checks();
  const Lookup lookup(&checks);
  Checked* checked = checks.Find(path);
  if (checked != nullptr && checked->stamped) {
    if (checked->error != 0) {
      if (checked->note_err != 0) {
        NoteIoFailure("stat", path, checked->note_err);
      } else {
        SetNote(checked->note);
      }
      return checked->failure;
    }
    if (const Cached* kept = FindParse(checked->parses, parser_name)) return Answer(*kept);
  } else {
    if (checked == nullptr) checked = checks.Add(path);
    checked->stamped = true;
    checked->checked_at = StampClockNs();
    checked->error = checks.Stat(path, checked);
    if (checked->error != 0) {
      // Most failures are a missing file, looked up once a check: the note
      // is kept as its errno, and made again for a second lookup.
      const FileNote& note = CurrentFileNote();
      checked->note_err = note.err;
      if (note.err == 0) checked->note = note;
      // A missing file is watched too, so that its creation wakes the feed;
      // each thread tells the cache once, not at each check.
      if (!checked->told_cache) {
        if (NoWait()) {
          // Telling the cache of a new path watches it, which waits for
          // the watch's lock: left to a lookup that may wait.
          bool busy = false;
          if (cache.TryKnown(path, &busy)) {
            checked->told_cache = true;
          } else {
            RefuseWait(busy ? "lock" : "watch", path);
          }
        } else {
          checked->told_cache = true;
          if (cache.Seen(path)) WatchFileForFeed(path);
        }
      }
      checked->failure.error = checked->error;
      return checked->failure;
    }
  }
  if (!(checked->held_stamp == checked->stamp)) {
    checked->held.clear();  // another version: what was held goes
    checked->held_stamp = checked->stamp;
  } else if (const Cached* held = FindParse(checked->held, parser_name)) {
    return Answer(*held);
  }
  Cached cached;
  if (NoWait()) {
    // Only a trusted entry of this very version answers; anything else
    // would read the file (or wait for the cache's lock).
    bool busy = false;
    if (cache.TryFind(path, checked->stamp, parser_name, &cached, &busy)) {
      return Answer(Held(checked, parser_name, cached));
    }
    static const ParseResult kWouldWait{kErrWouldWait, nullptr};
    RefuseWait(busy ? "lock" : "read", path);
    return kWouldWait;
  }
  bool first_seen = false;
  const bool hit = cache.Find(path, checked->stamp, parser_name, &cached, &first_seen);
  // Outside the cache's lock: the feed's watch takes its own.
  if (first_seen) WatchFileForFeed(path);
  if (hit) return Answer(Held(checked, parser_name, cached));

  std::string content;
  FileStamp read_stamp;
  const int code = ReadFile(path, &content, &read_stamp);
  if (code != 0) {
    // Not kept by the cache: the next check reads again.
    cached.result = ParseResult{code, nullptr};
    cached.note = CurrentFileNote();
    return Answer(Kept(checked, parser_name, cached));
  }
  if (!first_seen) WatchFileForFeed(path);  // a new version may be a new inode
  // The content is the opened file's: a file put in the path's place since
  // the check is what the request sees, and what the parse is kept for.
  if (!(read_stamp == checked->stamp)) checked->stamp = read_stamp;
  if (cache.Reuse(path, checked->stamp, checked->checked_at, content, parser_name, &cached)) {
    return Answer(Kept(checked, parser_name, cached));
  }
  ++g_parse_count;
  cached.result = parse(content);
  if (cached.result.error != 0) {
    NoteFailure(cached.result.error, "parse", path, "not in the expected format");
    cached.note = CurrentFileNote();
  }
  cache.Store(path, checked->stamp, checked->checked_at, content, parser_name, cached);
  return Answer(Kept(checked, parser_name, cached));
}

ParseResult LoadParsedFile(const std::string& path, const char* parser_name, Parser parse) {
  return LookupParsedFile(path, parser_name, parse);
}

bool CachedIsDirectory(const std::string& path) {
  ThreadChecks& checks = Checks();
  const Lookup lookup(&checks);
  Checked* checked = checks.Find(path);
  if (checked == nullptr) checked = checks.Add(path);
  if (!checked->dir_probed) {
    checks.CountStat();
    struct stat st;
    checked->is_dir = StatPath(path, &st) == 0 && S_ISDIR(st.st_mode);
    checked->dir_probed = true;
  }
  return checked->is_dir;
}

bool NoEntryInRoot(const char* name) {
  const int root = RootDirFd();
  if (root < 0) return false;
  Checks().CountStat();
  struct stat st;
  return fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

void RecheckFiles() { Checks().Recheck(); }

void InvalidateCachedFile(const std::string& path) {
  TheCache().Invalidate(path);
  RecheckFiles();
}

RequestSnapshot::RequestSnapshot() {
  PinRootDir();
  Checks().BeginRequest();
}

RequestSnapshot::~RequestSnapshot() {
  Checks().EndRequest();
  UnpinRootDir();
}

long ParseCount() { return g_parse_count.load(); }

long StatCount() { return TheStatCounts().Sum(); }

}  // namespace appliance
