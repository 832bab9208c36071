// How the system libraries tell the host that the appliance's state may have
// changed, so that the host pushes fresh state to its clients without
// polling: one descriptor to wait on and one call that says what changed.
//
// A notice is only a hint that something may have changed; it never says that
// something is unchanged. Readers still decide freshness for themselves (the
// libraries check each file they read against its stamp).
//
// The feed has one consumer per process (the host's watcher). Every function
// is safe to call from several threads at once.
#pragma once

#include "qiro_export.h"

extern "C" {

// Bits of QiroChangesTake: what may have changed.
#define QIRO_CHANGED_SERVICES 0x1u  // a service's state, start setting, process or the registry
#define QIRO_CHANGED_FIREWALL 0x2u  // firewall definitions, rules or the target interface
#define QIRO_CHANGED_NETWORK 0x4u   // the network interfaces
#define QIRO_CHANGED_SYSTEM 0x8u    // other system settings (the time server among them)
// The libraries lost track of what happened (a notice queue overflowed, the
// system bus reconnected): every part may have changed.
#define QIRO_CHANGED_ALL 0xfu
// Not a part but a note on the parts with it: every notice taken in told of
// a change the libraries already hold whole (a service manager's signal,
// applied as it came), none of a file that may be in the middle of a write
// (a temporary file before its rename) or of a process whose end its files
// are still being brought up to date with. A reader gains nothing by
// waiting for more before it reads. Without it, more of the same change
// may follow within some tens of milliseconds.
#define QIRO_CHANGED_SETTLED 0x100u

// A descriptor that becomes readable (POLLIN) when something may have
// changed. The caller polls it and never reads, writes or closes it; it stays
// open for the life of the process. -1 with errno set when the libraries
// cannot watch the appliance (the host then has to check on its own).
QIRO_PLATFORM_API int QiroChangesFd(void);

// Takes in what happened since the last call, without waiting, and returns
// the QIRO_CHANGED_ bits of what may have changed (0 for nothing), with
// QIRO_CHANGED_SETTLED when each of those notices was settled. The
// descriptor is no longer readable afterwards until the next change.
QIRO_PLATFORM_API unsigned QiroChangesTake(void);

}  // extern "C"
