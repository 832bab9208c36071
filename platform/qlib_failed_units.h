// Failed service units that the service registry does not name: what an
// administrator should know of (a daemon that failed at boot) but cannot
// manage here until it is added to the registry.
//
// Safe to call from several threads at once.
#pragma once

#include "qiro_export.h"
#include "qlib_core.h"

extern "C" {

// Appends to `*list` the name of every systemd service unit that is in the
// failed state and that no registry entry's `unit` names, sorted by byte
// value. Only a registry with at least one `unit` entry asks systemd; for
// any other root the list stays empty. 0 on success, negative on failure
// with the last error set (systemd cannot be asked, the registry cannot be
// read).
QIRO_PLATFORM_API int QLIBServiceFailedUnitsGet(QLIBSZLIST** list);

}  // extern "C"
