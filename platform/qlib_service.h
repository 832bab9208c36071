// The service library, the service-configuration library and the
// text-reference record they share with the firewall library.
//
// Services are named by their identifiers. Every function is safe to call
// from several threads and processes at once; actions on one service are
// serialised by the library.
#pragma once

#include "qiro_export.h"
#include "qlib_core.h"

extern "C" {

// A reference to a localised text (module, section, key) with two plain
// texts.
typedef struct SERVICE_STRING {
  char szModule[256];
  char szSection[64];
  char szKey[128];
  char szText[128];
  char szExtra[128];
} SERVICE_STRING;

// Status codes of QLIBServiceStatusGet.
#define QLIB_SERVICE_STATUS_RUNNING 1
#define QLIB_SERVICE_STATUS_STOPPED 2
#define QLIB_SERVICE_STATUS_ERROR 4
#define QLIB_SERVICE_STATUS_PAUSED 8

// Information selector of QLIBServicecfgInfoGet: the names of the service's
// firewall port definitions.
#define QLIB_SERVICECFG_INFO_FW_PORTS 0x40

// Fills `*list` (an allocated list) with every service identifier. 0 on
// success, non-zero on failure.
QIRO_PLATFORM_API int QLIBServiceEnum(QLIBSZLIST** list);

// 1 when the service exists and is supported on this system, 0 when not,
// negative when the call fails.
QIRO_PLATFORM_API int QLIBServiceIsSupport(const char* service);

// Stores the status code in `*status`. Negative on failure.
QIRO_PLATFORM_API int QLIBServiceStatusGet(const char* service, int* status);

// Non-zero when the service is running.
QIRO_PLATFORM_API int QLIBServiceIsRunning(const char* service);

// Start and stop; with `persist` 1 the start setting follows (1 after a
// start, 2 after a stop). Restart keeps the start setting. Negative on
// failure.
QIRO_PLATFORM_API int QLIBServiceStart(const char* service, int persist);
QIRO_PLATFORM_API int QLIBServiceStop(const char* service, int persist);
QIRO_PLATFORM_API int QLIBServiceRestart(const char* service);

// Start-setting values of QLIBServiceStartSettingSet and
// QLIBServicecfgRunKeyGet.
#define QLIB_SERVICE_START_AT_BOOT 1
#define QLIB_SERVICE_START_MANUAL 2

// Sets the start setting alone (QLIB_SERVICE_START_AT_BOOT or
// QLIB_SERVICE_START_MANUAL), leaving the service running or stopped as it
// is. 0 on success, negative on failure (an unknown service, another
// setting, a write that fails), with the last error set.
QIRO_PLATFORM_API int QLIBServiceStartSettingSet(const char* service, int setting);

// Copies the configured display-name string into `buffer` (at most size - 1
// bytes and a NUL). Negative on failure.
QIRO_PLATFORM_API int QLIBServicecfgDisplayNameGet(const char* service, char* buffer, int size);

// Appends the information `selector` asks for to `*list`. Negative on failure.
QIRO_PLATFORM_API int QLIBServicecfgInfoGet(const char* service, int selector, QLIBSZLIST** list);

// Stores the start setting (run key) in `*run_key`. Negative on failure.
QIRO_PLATFORM_API int QLIBServicecfgRunKeyGet(const char* service, int* run_key);

// Decomposes a configured display-name string into `*out`. Negative on
// failure.
QIRO_PLATFORM_API int QIROServiceConfServiceStringGet(const char* display_name,
                                                      SERVICE_STRING* out);

// 1 when a user may control the service, 0 when not, negative when the call
// fails.
QIRO_PLATFORM_API int QIROServiceIsUserControllable(const char* service);

// 1 when the service can be switched on in one step, 0 when not, negative
// when the call fails.
QIRO_PLATFORM_API int QIROServiceSupportOneClickEnable(const char* service);

}  // extern "C"
