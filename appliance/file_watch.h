// The change feed's source for the root's files: an inotify instance that
// wakes the feed when a file the stand-in has read may have changed. It only
// wakes: whether a file changed is decided by the parse cache from the
// file's own stamp, never from these notices.
//
// Each file the stand-in reads is watched itself (so that a write through
// another name of the same file, a hard link, is seen), together with every
// folder from the root down to the file's folder (so that a replaced file or
// a swapped linked folder is seen; the folder above the root too when the
// root is a link that may be swapped), the folder each link of a chain of
// links from it leads into, and the folder the path finally leads to.
// Writes through a shared memory mapping (mmap with MAP_SHARED) change a
// file's content without any notice and without changing its times until
// the kernel writes the pages back, if then: neither the feed nor the parse
// cache sees them, and nothing here is meant to. Nothing is watched until the host asks for
// the feed (StartFileWatch); files read before are remembered and watched
// then. The number of files and watches is bounded; past the bound, later
// files are not watched (a notice missed there is only a push that comes
// with the host's next own look).
//
// Safe to call from several threads.
#pragma once

#include <string>

namespace appliance {

// The QIRO_CHANGED_ bits that a change of `path` (an absolute path of the
// stand-in's files, under the root) stands for; QIRO_CHANGED_ALL for a file
// of no known part.
unsigned ChangedPartsOf(const std::string& path);

// Remembers `path` as read by the stand-in and, once the source is started,
// watches it (again, after a change: a replaced file is a new inode).
void WatchFileForFeed(const std::string& path);

// Starts the source: opens the inotify instance, watches the files read so
// far and registers with the change feed. Later calls do nothing. False when
// inotify cannot be had (the feed then carries only the other sources).
bool StartFileWatch();

}  // namespace appliance
