// The change feed's source for the service processes: a process descriptor
// (pidfd) for each supervised process the stand-in has found running, so
// that a process that ends wakes the feed (QIRO_CHANGED_SERVICES) at once,
// without polling, even when nothing else records the end (its watcher
// killed with it, or the state file left as it was).
//
// What it cannot cover: a process the stand-in never found running (one
// started by another program since this process last looked; that start
// writes the service's state file, which the file source reports), kernels
// without pidfd_open (before Linux 5.3; then only the files wake the feed),
// and more processes than its bound at once.
//
// Safe to call from several threads.
#pragma once

#include "process.h"

namespace appliance {

// Watches `process`, just found alive, once the source is started; a
// process already watched costs one lookup. `alive` probes the process again
// once its descriptor is open, so that a process id reused in between is not
// watched in its place. Does nothing before the start.
void WatchProcessForFeed(const ProcessId& process, bool (*alive)(const ProcessId&));

// Starts the source and registers it with the change feed. Later calls do
// nothing. False when process descriptors cannot be had.
bool StartProcessWatch();

}  // namespace appliance
