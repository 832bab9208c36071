// What a request has read, kept so that the host can tell later, cheaply,
// whether its answer would still be the same: the state of every file it read
// (the parse cache's change epoch covers them, since every one was held by
// the cache), and the processes it found alive (a process found gone stays
// gone: its id is only ever matched together with its start time). Anything
// else a request reads makes its reads uncheckable: a file read outside the
// cache, a live count from /proc, the clock, a library call that is not a
// plain read of cached state.
//
// The record is per thread and spans the outermost RequestSnapshot; outside
// a request nothing is recorded.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace appliance {

// The request on this thread read something no epoch or probe covers, or a
// library call of it failed.
void NoteUncheckedRead();

// The library call `operation` is being served; a call that is not one of
// the plain reads of cached state makes the request's reads uncheckable.
void NoteLibraryCall(const char* operation);

// The request found `process` alive.
void NoteProcessAlive(const ProcessId& process);

// Reads made while one is held are accounted for by whoever holds it (the
// parse cache, which notes a result it could not keep; a liveness probe).
class AccountedReads {
 public:
  AccountedReads();
  ~AccountedReads();
  AccountedReads(const AccountedReads&) = delete;
  AccountedReads& operator=(const AccountedReads&) = delete;
};

struct ReadSet {
  uint64_t epoch = 0;
  std::string root;
  std::vector<ProcessId> alive;
};

// Called by the outermost RequestSnapshot once changes are taken in, and
// as it ends.
void BeginReadSet(uint64_t epoch);
void EndReadSet();

// The reads of the calling thread's request so far, or null when some were
// uncheckable, when something changed while it ran, or outside a request.
std::unique_ptr<ReadSet> TakeReadSet();

enum class Holds { kYes, kNo, kCannotTell };

// Whether nothing `reads` covers has changed. Takes in queued changes first
// (outside a request); with `may_wait` false it answers kCannotTell rather
// than wait for the cache's lock.
Holds ReadSetHolds(const ReadSet& reads, bool may_wait);

}  // namespace appliance
