// A process-wide cache of parsed files, keyed by path and parser. Freshness
// is decided by the file itself: a cached parse is used only when a stat of
// its path, following links, matches the stamp it was parsed from (device,
// inode, size, and the change and modification times in nanoseconds). So a
// change is seen however it reaches the file: written in place, renamed
// over, through a symbolic or a hard link, a linked folder or the root
// swapped. Notices (inotify) never declare a file unchanged.
//
// Within a request (RequestSnapshot, which the host holds around every
// module call through its request scope) each file is checked at most once:
// the first lookup stats it, and later lookups of the same request use that
// check. A write by this process through the file layer
// (InvalidateCachedFile) and taking a FileLock (RecheckFiles) end the
// calling thread's checks, so that a request sees its own writes and a
// read-modify-write under the lock reads the previous holder's write.
// Outside a request every lookup checks.
//
// A stamp too recent to trust is read again, as git treats racily clean
// index entries: file times come from a clock that moves in ticks, so a
// file changed twice within one tick may keep its times (and its size). A
// stamp whose change or modification time lies within the file system's
// timestamp granularity of the moment its check began is not trusted: the
// next check reads the file again (and keeps the parse when the content is
// the same).
//
// Missing files are cached as missing, checked by the same stat. A file in
// a folder that the current check's stat found missing is missing too (the
// walk to it fails where the folder's does): a folder found missing by the
// thread's last check is stat'ed before its files, so the services' state
// files of a folder not made yet cost one stat a request, not one each.
//
// Within a request, paths under the root are walked from a descriptor of
// the root that the thread holds (RootDirFd), checked once per request
// against the root's path, so that each walk is short.
//
// The cache is the stand-in's shared mutable state; it is guarded by one
// mutex (a leaf: no other lock is taken while it is held) and safe to use
// from several threads. Parsed values are immutable and shared. A thread
// also keeps the parses the cache trusted for the version of a file it last
// found, and uses them without the lock while its check's stat finds that
// same version.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "file_io.h"

namespace appliance {

struct ParseResult {
  int error = 0;                       // 0, or the code that a lookup reports
  std::shared_ptr<const void> value;   // set when error is 0
};

// Turns a file's content into a value or an error (kErrMalformed usually).
// A plain function: a lookup that finds its parse makes no callable object.
using Parser = ParseResult (*)(const std::string& content);

// `parser_name` tells apart two parsers of one file. A missing or
// unreadable file gives its error code without calling `parse`. Every error
// is noted for the last-error text with the path.
ParseResult LoadParsedFile(const std::string& path, const char* parser_name, Parser parse);

// The same result as the calling thread keeps it for its current check,
// lent: valid until the thread's next lookup. For a caller that reads the
// value at once, or takes one share of it: a copy of the result is a share,
// and the shared count is one that every thread's lookups of the file
// change too.
const ParseResult& LookupParsedFile(const std::string& path, const char* parser_name,
                                    Parser parse);

template <typename T>
std::shared_ptr<const T> LoadParsed(const std::string& path, const char* parser_name,
                                    Parser parse, int* error) {
  const ParseResult& result = LookupParsedFile(path, parser_name, parse);
  *error = result.error;
  return std::static_pointer_cast<const T>(result.value);
}

// Whether the root folder holds no entry named `name` (not even a link to
// nothing): a stat that does not follow links, counted with the cache's.
// False outside a request.
bool NoEntryInRoot(const char* name);

// Whether `path` is a folder, checked as a file is (once per request).
bool CachedIsDirectory(const std::string& path);

// Tells apart the calling thread's checks: it stays the same from the start
// of the outermost request until the thread writes a file or takes a file
// lock, and moves on then and at the next request. Outside a request it
// moves on at every call. A value derived from cached files may be kept
// while it is unchanged (CheckMemo).
uint64_t CheckMark();

// Tells apart the calling thread's requests: the same from the start of the
// outermost request to its end, whatever checks begin within it; 0 outside
// a request.
uint64_t CurrentRequest();

// Forgets what the cache holds about `path` and ends the calling thread's
// checks; the file layer calls it after every change it makes, so that this
// process sees its own writes at once.
void InvalidateCachedFile(const std::string& path);

// Ends the calling thread's checks: the next lookup of each file stats it
// again. FileLock calls it once the lock is held.
void RecheckFiles();

// Marks the calling thread's request: each file is checked once within it.
// Nests; the outermost one counts.
class RequestSnapshot {
 public:
  RequestSnapshot();
  ~RequestSnapshot();
  RequestSnapshot(const RequestSnapshot&) = delete;
  RequestSnapshot& operator=(const RequestSnapshot&) = delete;
};

// A value derived from cached files (the fault rules, the registry, the
// request's language), kept by the calling thread for the rest of its
// current check (CheckMark) and made again after it. `Key` tells apart what
// the value was made from within one check. Not shared between threads:
// declare it thread_local.
template <typename Key, typename Value>
class CheckMemo {
 public:
  // The kept value when it was made for `key` within the current check;
  // else `make(&value)`, which returns whether the value may be kept (a
  // failure is made again, so that it is reported again).
  template <typename Make>
  const Value& Get(const Key& key, Make make) {
    const uint64_t mark = CheckMark();
    if (kept_ && mark == mark_ && key == key_) return value_;
    kept_ = make(&value_);
    mark_ = mark;
    key_ = key;
    return value_;
  }

 private:
  bool kept_ = false;
  uint64_t mark_ = 0;
  Key key_{};
  Value value_{};
};

// Whether `stamp`, taken by a check that began at `checked_at_ns` (read from
// the clock that stamps files, StampClockNs, in nanoseconds since the
// epoch), can be trusted to change with any later change of its file: its
// times must lie at least one timestamp granule before the check began. A
// change after the check is stamped from that clock's reading or a later
// one, so the rule holds however far that clock lags the fine one (a
// reading of the fine clock would trust the stamp of the tick the check
// fell in when the lag passed a granule).
bool StampTrusted(const FileStamp& stamp, int64_t checked_at_ns);

// How many parses the cache has run since the process started; lets a
// benchmark or test see that an unchanged file is not parsed twice.
long ParseCount();

// How many stat calls the cache has made since the process started; lets a
// benchmark show what checking the files costs.
long StatCount();

}  // namespace appliance
