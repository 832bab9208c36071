// The calling thread's no-wait mode: while it is on, nothing of the stand-in
// may wait on a lock another holder keeps or on the disk. A server's I/O
// thread turns it on to try a plain read where it is, instead of handing it
// to a worker; whatever would wait refuses instead (kErrWouldWait), and the
// mode remembers that something refused, so that the caller throws the
// attempt's answer away and has the call made again where waiting is fine.
//
// What refuses in the mode: a lookup the parse cache cannot answer from a
// trusted entry of the file's current version (a miss, a changed file, a
// stamp too recent to trust), or whose lock is held at that moment; every
// read, write and lock of the file layer; a probe of a process; every call
// into the live backends (D-Bus, the journal, chrony), except a unit's
// lookup that its mirror answers as it stands (the mirror's lock tried
// once); the in-process leaf
// locks a read takes (the cache's, the stat counts', the firewall lists')
// are tried once. A stat is no wait: it is how a cached entry is found
// fresh, and it costs what the entry's check costs anyway. The one lock
// still taken as ever is that of a free of what the attempt was handed (a
// firewall list): a free cannot be refused, and every holder of that lock
// only updates a map under it.
//
// Per thread, so it needs no locking; modes do not nest.
#pragma once

#include <string>

namespace appliance {

// Whether the calling thread is in no-wait mode.
bool NoWait();

// In no-wait mode: notes that `operation` on `path` would have waited,
// marks the thread's attempt refused, and returns kErrWouldWait. Outside
// it: returns 0 and does nothing. For the places that would wait:
//   if (const int refused = RefuseWait("read", path)) return refused;
int RefuseWait(const char* operation, const std::string& path);

// Turns the mode on for the calling thread, with nothing refused yet.
void BeginNoWait();
// Turns it off; true when something refused while it was on.
bool EndNoWait();
// Whether something refused since the mode was turned on.
bool NoWaitRefused();

}  // namespace appliance
