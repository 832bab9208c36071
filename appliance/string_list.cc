// The core library's string list: a header and the item pointers in one
// allocation that grows by doubling, so a push may move the list.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "faults.h"
#include "last_error.h"
#include "qlib_core.h"
#include "string_list.h"

namespace {

constexpr uint32_t kListMagic = 0x51534c31;  // "QSL1"

size_t ListBytes(int32_t capacity) {
  return offsetof(QLIBSZLIST, pszItems) + sizeof(char*) * static_cast<size_t>(capacity);
}

bool ValidList(const QLIBSZLIST* list) { return list != nullptr && list->nFlags == kListMagic; }

// The capacity asked for is a hint: callers ask for room they rarely use
// (1,024 items for a handful), and a first allocation of that size costs
// more than growing (with glibc it sweeps the allocator's free lists). A
// list starts with room for at most this many items and grows on push.
constexpr int kMaxInitialCapacity = 32;

QLIBSZLIST* AllocList(int capacity) {
  if (capacity < 1) capacity = 1;
  if (capacity > kMaxInitialCapacity) capacity = kMaxInitialCapacity;
  QLIBSZLIST* list = static_cast<QLIBSZLIST*>(malloc(ListBytes(capacity)));
  if (list == nullptr) {
    APPLIANCE_ERROR(appliance::kErrNoMemory);
    return nullptr;
  }
  list->nFlags = kListMagic;
  list->nCount = 0;
  list->nCapacity = capacity;
  return list;
}

}  // namespace

namespace appliance {

QLIBSZLIST* NewStringList(const std::vector<std::string>& items) {
  QLIBSZLIST* list = AllocList(static_cast<int>(items.size()));
  if (list == nullptr) return nullptr;
  for (const std::string& item : items) {
    if (PushString(&list, item.c_str()) != 0) {
      QLIBCSzListFree(list);
      return nullptr;
    }
  }
  return list;
}

}  // namespace appliance

extern "C" {

QLIBSZLIST* QLIBCSzListAlloc(int capacity) {
  if (APPLIANCE_FAULT("QLIBCSzListAlloc", nullptr)) return nullptr;
  return AllocList(capacity);
}

int QLIBCSzListPush(QLIBSZLIST** list, const char* text) {
  if (APPLIANCE_FAULT("QLIBCSzListPush", text)) return -1;
  return appliance::PushString(list, text);
}

}  // extern "C"

int appliance::PushString(QLIBSZLIST** list, const char* text) {
  if (list == nullptr || !ValidList(*list) || text == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  QLIBSZLIST* current = *list;
  if (current->nCount == current->nCapacity) {
    if (current->nCapacity > (1 << 29)) {
      APPLIANCE_ERROR(appliance::kErrNoMemory);
      return -1;
    }
    const int32_t capacity = current->nCapacity * 2;
    QLIBSZLIST* grown = static_cast<QLIBSZLIST*>(realloc(current, ListBytes(capacity)));
    if (grown == nullptr) {
      APPLIANCE_ERROR(appliance::kErrNoMemory);
      return -1;
    }
    grown->nCapacity = capacity;
    *list = current = grown;
  }
  char* copy = strdup(text);
  if (copy == nullptr) {
    APPLIANCE_ERROR(appliance::kErrNoMemory);
    return -1;
  }
  current->pszItems[current->nCount++] = copy;
  return 0;
}

extern "C" {

const char* QLIBCSzListGet(QLIBSZLIST* list, int index) {
  if (!ValidList(list) || index < 0 || index >= list->nCount) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return nullptr;
  }
  return list->pszItems[index];
}

int QLIBCSzListRemove(QLIBSZLIST* list, int index) {
  if (!ValidList(list) || index < 0 || index >= list->nCount) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  free(list->pszItems[index]);
  memmove(&list->pszItems[index], &list->pszItems[index + 1],
          sizeof(char*) * static_cast<size_t>(list->nCount - index - 1));
  --list->nCount;
  return 0;
}

int QLIBCSzListSortItems(QLIBSZLIST* list, int mode) {
  if (!ValidList(list) || mode != 1) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  std::sort(list->pszItems, list->pszItems + list->nCount,
            [](const char* a, const char* b) { return strcmp(a, b) < 0; });
  return 0;
}

void QLIBCSzListFree(QLIBSZLIST* list) {
  if (!ValidList(list)) return;
  for (int32_t i = 0; i < list->nCount; ++i) free(list->pszItems[i]);
  list->nFlags = 0;
  free(list);
}

}  // extern "C"
