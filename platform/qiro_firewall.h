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

// The firewall's own consistency, for the host's guarded interface change.
// A firewall that keeps no rules of the machine (the root's files) does
// nothing in each and succeeds. Failures set the last error (QLIBErrText).

// Tells the firewall the ports the calling server listens on ("5443/tcp",
// separated by spaces; "" for none): the zone the firewall manages keeps them
// open whatever its interface, unless the appliance's configuration turns
// that off. 0, or negative for a port that is not PORT/tcp or PORT/udp.
QIRO_PLATFORM_API int QIROFwServerPortsSet(const char* ports);

// Compares the firewall with what the stored settings call for and brings it
// in line. 0 when it was in line, 1 when it differed and was set (`what`,
// when not null, then receives what differed, cut to `size` bytes with its
// NUL), negative on failure.
QIRO_PLATFORM_API int QIROFwRepair(char* what, int size);

// The set-back of a guarded change. Save records the firewall's state about
// to change (before the change is made); Restore puts exactly that state
// back and reads it back: 1 when it did and firewalld holds it, 0 when
// nothing was recorded, negative on failure (the record is kept); Forget
// drops the record once the change is kept. 0 or negative otherwise.
QIRO_PLATFORM_API int QIROFwSetBackSave(void);
QIRO_PLATFORM_API int QIROFwSetBackRestore(void);
QIRO_PLATFORM_API int QIROFwSetBackForget(void);

// From now on, a start setting changed outside the server (systemctl enable
// or disable) reaches the firewall within a second; after each such sync
// that changed the firewall or failed (`reason` "system"), and after a set
// of the stored target interface that found the firewall apart and
// repaired it (`reason` "set"), `hook` is called on a thread of the library
// with what differed (or the error) and `failed` 0 or 1. The context is
// passed on. A later call replaces the hook; a null hook ends the calls.
typedef void (*QIRO_FW_FOLLOW_HOOK)(const char* what, const char* reason, int failed,
                                    void* context);
QIRO_PLATFORM_API void QIROFwFollow(QIRO_FW_FOLLOW_HOOK hook, void* context);

}  // extern "C"
