// The NTP library: read and store the NTP configuration. Safe to call from
// several threads at once.
#pragma once

#include <stdint.h>

#include "qiro_export.h"

extern "C" {

typedef struct QIRO_NTP_CONFIG {
  int32_t bServerEnabled;  // 1: this system serves time to others
  char szServers[1024];    // the time servers it follows, space-separated
} QIRO_NTP_CONFIG;

// Reads the configuration into `*config`. Negative on failure.
QIRO_PLATFORM_API int QIRONtpGet(QIRO_NTP_CONFIG* config);

// Stores `*config` and applies it: the NTP server runs exactly when the flag
// is set. Negative on failure.
QIRO_PLATFORM_API int QIRONtpSet(QIRO_NTP_CONFIG* config);

}  // extern "C"
