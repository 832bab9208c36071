// The appliance root: the directory under which every absolute path of the
// system is resolved. Taken from QIRO_ROOT (default "/") at each call, so a
// test may point it at a fresh copy of a fixture; set it before starting
// threads.
#pragma once

#include <stdint.h>

#include <string>

#include "file_io.h"

namespace appliance {

// The root directory, without a trailing slash ("" for "/"). The text is
// the calling thread's own and stays valid until the thread ends; a later
// call may change it when the environment changed.
const std::string& RootDir();

// Marks the start and the end of a request on the calling thread (nested
// pairs count once): between them the environment is read at the first
// call of RootDir only, since the root does not change during a request.
void PinRootDir();
void UnpinRootDir();

// A descriptor (O_PATH) of the root folder, for walks that start there
// rather than at "/": a path's walk costs the kernel a lookup a component,
// and the root's own components are the same for every file. -1 outside a
// request, or when the root cannot be opened (callers then use the whole
// path). Within a request the root's path is checked once, at the first
// call: when it no longer leads to the folder held (a link to it swapped,
// the folder moved away and another put in its place), the held descriptor
// is replaced; links below the root are followed by every walk from it, as
// by a walk from "/". The descriptor is the calling thread's own.
int RootDirFd();

// The stamp of the root folder as the current request's check of the root
// found it (the stat RootDirFd makes), and when that check began (the
// clock files are stamped from, StampClockNs); makes the check when it has not been
// made yet. False outside a request or when the root cannot be opened.
// Every entry added to, removed from or renamed in the folder changes its
// times, so an unchanged, trusted stamp (StampTrusted) tells a caller that
// the folder's entries are those of the earlier check.
bool RootFolderStamp(FileStamp* stamp, int64_t* checked_at_ns);

// The part of `path` below the root ("etc/x" for ROOT/etc/x), or null when
// `path` does not lie under the root. Points into `path`.
const char* BelowRoot(const std::string& path);

// `system_path` (absolute, a constant of the system, never request input)
// resolved under the root.
std::string UnderRoot(const std::string& system_path);

// The same, kept in `*kept` (the caller's own, of the calling thread) and
// made again only when the root or `system_path` differs from the last
// time: for a path that every call resolves.
const std::string& KeptUnderRoot(std::string* kept, const char* system_path);

}  // namespace appliance
