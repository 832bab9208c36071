// The firewall library: the service port definitions and the rule reload.
//
// The library allocates and frees the definition records; callers only read
// them (enumerations may share one set of records, so a record is never
// written). Safe to call from several threads at once.
#pragma once

#include <stdint.h>

#include "qiro_export.h"
#include "qlib_core.h"
#include "qlib_service.h"

extern "C" {

#define QIRO_FW_PROTO_TCP 1
#define QIRO_FW_PROTO_UDP 2
#define QIRO_FW_PROTO_ICMP 4

// One service port definition of an enumerated list.
typedef struct _tag_qiro_firewall_service_ {
  char szId[64];
  int32_t bListed;
  int32_t bPortForward;
  SERVICE_STRING stName;
  SERVICE_STRING stDesc;
  int32_t nDstProto;
  QLIBSZLIST* pDstPorts;  // null when the definition has none
  int32_t nSrcProto;
  QLIBSZLIST* pSrcPorts;  // null when the definition has none
  struct _tag_qiro_firewall_service_* pNext;
} QIRO_FW_SERVICE;

// Enumerates the definitions into `*list` (which must hold null). Positive on
// success, with `*list` the first definition or null when there are none.
// Zero or negative on failure; `*list` may still have been set to the
// definitions read before the failure. Whenever `*list` is non-null
// afterwards, release it with QIROFwServiceFree.
QIRO_PLATFORM_API int QIROFwServiceEnum(struct _tag_qiro_firewall_service_** list);

// The definition named `id` in `list`, or null.
QIRO_PLATFORM_API struct _tag_qiro_firewall_service_* QIROFWServiceFind(
    struct _tag_qiro_firewall_service_* list, const char* id);

// Releases a whole enumerated list.
QIRO_PLATFORM_API void QIROFwServiceFree(struct _tag_qiro_firewall_service_* list);

// Makes the firewall reload its rules. 0 on success, negative on failure.
QIRO_PLATFORM_API int QIROFwRuleHup(void);

}  // extern "C"
