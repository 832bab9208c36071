// The supervisor of the service library: how a service's program is
// doing (running, since when, restarts, how it last ended), the tail of its
// log, and how many TCP connections are established to given ports.
//
// Every function is safe to call from several threads and processes at
// once; each reads the live state as it is at the call.
#pragma once

#include <stdint.h>

#include "qiro_export.h"
#include "qlib_core.h"

extern "C" {

// The supervision record of one service.
typedef struct QLIB_SERVICE_SUPERVISION {
  int32_t bRunning;        // non-zero while the service runs
  int32_t nPid;            // its program's process id; 0 when not running or without a program
  int64_t nStartedAtMs;    // start of the current run, ms since the epoch; 0 when not known
  int32_t nRestarts;       // restarts since the supervisor's boot mark
  int32_t bHasLastExit;    // non-zero when the fields below describe an earlier run's end
  int64_t nLastExitMs;     // when it ended, ms since the epoch
  int32_t nLastExitStatus; // its exit status; -1 when it was ended by a signal
  int32_t nLastExitSignal; // the signal that ended it; 0 when it exited
  char szResult[32];       // how the unit last ended, as its service manager says
                           // ("success", "exit-code", "signal", ...); "" when not known
  char szCondition[512];   // the start conditions that stopped its last start, as its
                           // unit file writes them; "" when none did
} QLIB_SERVICE_SUPERVISION;

// Fills `*out` for `service`. 0 on success, negative on failure (an
// unknown service included).
QIRO_PLATFORM_API int QLIBServiceSupervisionGet(const char* service,
                                                QLIB_SERVICE_SUPERVISION* out);

// Appends the last `lines` lines of the service's log to `*list` (an
// allocated list), oldest first, as bytes (not checked as UTF-8). A service
// without a log appends nothing and succeeds. 0 on success, negative on
// failure.
QIRO_PLATFORM_API int QLIBServiceLogTail(const char* service, int lines, QLIBSZLIST** list);

// As QLIBServiceLogTail, and appends to `*times` (an allocated list) one
// item a line: when it was logged, in ms since the epoch as decimal digits,
// or "" when not known (a log file's lines carry no time). 0 on success,
// negative on failure.
QIRO_PLATFORM_API int QLIBServiceLogTailTimed(const char* service, int lines, QLIBSZLIST** list,
                                              QLIBSZLIST** times);

// Stores in `*count` the number of established TCP connections (IPv4 and
// IPv6) whose local port is named by `ports`: items "PORT" or "FIRST-LAST".
// An item of another form is ignored. 0 on success, negative on failure.
QIRO_PLATFORM_API int QIRONetTcpEstablishedCount(QLIBSZLIST* ports, int* count);

// Appends to `*peers` (an allocated list) the remote address of each of
// those connections, one item a connection ("192.0.2.7", "2001:db8::1";
// an IPv4-mapped IPv6 address as IPv4). 0 on success, negative on failure.
QIRO_PLATFORM_API int QIRONetTcpEstablishedPeers(QLIBSZLIST* ports, QLIBSZLIST** peers);

// Marks the start of a server: restarts are counted from here on. 0 on
// success, negative on failure.
QIRO_PLATFORM_API int QLIBServiceSupervisorBoot(void);

}  // extern "C"
