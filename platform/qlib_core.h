// The system core library: string lists, last-error information and the
// key-value system configuration.
//
// Every function is safe to call from several threads at once. The last-error
// information is kept per thread and describes the latest failure of a core,
// service or firewall library call made on the calling thread.
#pragma once

#include <stdint.h>

#include "qiro_export.h"

extern "C" {

// A growable list of NUL-terminated texts owned by the list. Callers may read
// nCount directly; everything else goes through the functions below.
typedef struct QLIBSZLIST {
  uint32_t nFlags;
  int32_t nCount;
  int32_t nCapacity;
  char* pszItems[1];  // nCapacity entries follow in the same allocation
} QLIBSZLIST;

// A new empty list with room for `capacity` items; null on failure. Free it
// with QLIBCSzListFree.
QIRO_PLATFORM_API QLIBSZLIST* QLIBCSzListAlloc(int capacity);

// Appends a copy of `text`. The list may be moved to a larger allocation, so
// the caller's pointer is updated through `list`. 0 on success, -1 on failure
// (the list is then unchanged).
QIRO_PLATFORM_API int QLIBCSzListPush(QLIBSZLIST** list, const char* text);

// The text of item `index`, valid until the list is next changed or freed;
// null for an index out of range.
QIRO_PLATFORM_API const char* QLIBCSzListGet(QLIBSZLIST* list, int index);

// Removes item `index`; later items move down one place in order. 0 on
// success, -1 for an index out of range.
QIRO_PLATFORM_API int QLIBCSzListRemove(QLIBSZLIST* list, int index);

// Sorts the items in place. Mode 1 orders by byte value, as strcmp. 0 on
// success, -1 for an unknown mode.
QIRO_PLATFORM_API int QLIBCSzListSortItems(QLIBSZLIST* list, int mode);

// Releases the list and its texts; null is accepted and does nothing.
QIRO_PLATFORM_API void QLIBCSzListFree(QLIBSZLIST* list);

// The last failure recorded on this thread: code, source file and line.
QIRO_PLATFORM_API int QLIBCErrGet(void);
QIRO_PLATFORM_API const char* QLIBCErrorGetFile(void);
QIRO_PLATFORM_API int QLIBCErrorGetLine(void);

// The last failure recorded on this thread as text, "operation path: reason"
// (for example "read etc/rsyncd.conf: Permission denied", the path relative
// to the appliance root), or "" when this thread has recorded none. The text
// is owned by the library and valid until the thread's next call into the
// core, service or firewall library.
QIRO_PLATFORM_API const char* QLIBErrText(void);

// Reads `key` from the key-value file `file` into `value` (`size` bytes).
// Negative on failure (also when the value does not fit), 0 when the file
// holds no value for the key, otherwise the value's length. `flags` is
// reserved and must be 0.
QIRO_PLATFORM_API int QLIBCFileGetKeyValue(const char* file, const char* key, char* value,
                                           int size, int flags);

// Stores `value` under `key` in the system configuration file
// /etc/qiroinfo.conf. 0 on success, negative on failure.
QIRO_PLATFORM_API int QLIBCINFOSetKeyValue(const char* key, const char* value);

}  // extern "C"
