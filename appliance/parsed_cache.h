// A process-wide cache of parsed files, keyed by path and parser. A lookup
// of an unchanged file costs no system call: changes are learnt from inotify
// watches on the files' folders (so that an atomic rename over a file and the
// creation of a missing one are seen too), never from the clock.
//
// When changes are taken in: the inotify queue is drained (one non-blocking
// read) at the start of each request (RequestSnapshot, which the host holds
// around every module call through ScopedRequestLanguage) and, outside a
// request, at the start of each lookup. The kernel queues an event before
// the changing call of the other process returns, so a change made before a
// request starts is seen by that request; within a request the files are a
// snapshot, except that a write by this process through the file layer
// invalidates its file at once (InvalidateCachedFile) and that taking a
// FileLock takes in the changes queued so far (TakeInChanges), so that a
// read-modify-write under the lock reads the previous holder's write.
//
// Missing files are cached as missing; a file whose folder is missing is
// watched through the nearest existing ancestor. Without inotify (no
// instance or watch left) nothing is cached and every lookup reads the file.
//
// The cache is the stand-in's shared mutable state; it is guarded by one
// mutex (a leaf: no other lock is taken while it is held) and safe to use
// from several threads. Parsed values are immutable and shared.
#pragma once

#include <functional>
#include <memory>
#include <stdint.h>

#include <string>

namespace appliance {

struct ParseResult {
  int error = 0;                       // 0, or the code that a lookup reports
  std::shared_ptr<const void> value;   // set when error is 0
};

// `parser_name` tells apart two parsers of one file. `parse` turns the
// content into a value or an error (kErrMalformed usually). A missing or
// unreadable file gives its error code without calling `parse`. Every error
// is noted for the last-error text with the path. `*is_cached` (when not
// null) tells whether the result is held by the cache, so that a memo of it
// is kept up to date by ChangeEpoch.
ParseResult LoadParsedFile(const std::string& path, const char* parser_name,
                           const std::function<ParseResult(const std::string&)>& parse,
                           bool* is_cached = nullptr);

template <typename T>
std::shared_ptr<const T> LoadParsed(const std::string& path, const char* parser_name,
                                    const std::function<ParseResult(const std::string&)>& parse,
                                    int* error, bool* is_cached = nullptr) {
  ParseResult result = LoadParsedFile(path, parser_name, parse, is_cached);
  *error = result.error;
  return std::static_pointer_cast<const T>(result.value);
}

// Whether `path` is a folder, through the same cache (a folder's creation or
// removal is seen as a file's change is).
bool CachedIsDirectory(const std::string& path, bool* is_cached = nullptr);

// A number that moves on whenever anything the cache holds may have changed
// (outside a request, after taking in the queued changes). A per-thread memo
// of values derived from cached files stays valid while it is unchanged and
// every file it used was cached: the stand-in's calls that run on every
// operation (the fault check, the request language) keep one, since even a
// cache hit costs a path, a lock and a hash.
uint64_t ChangeEpoch();

// Forgets what the cache holds about `path`; the file layer calls it after
// every change it makes, so that this process sees its own writes at once.
void InvalidateCachedFile(const std::string& path);

// Takes in the changes queued so far. FileLock calls it once the lock is
// held, so that a read-modify-write reads what the previous holder wrote,
// even within a request.
void TakeInChanges();

// Marks the calling thread's request: changes are taken in once, when the
// outermost snapshot begins, instead of at every lookup. Nests.
class RequestSnapshot {
 public:
  RequestSnapshot();
  ~RequestSnapshot();
  RequestSnapshot(const RequestSnapshot&) = delete;
  RequestSnapshot& operator=(const RequestSnapshot&) = delete;
};

// How many parses the cache has run since the process started; lets a
// benchmark or test see that an unchanged file is not parsed twice.
long ParseCount();

}  // namespace appliance
