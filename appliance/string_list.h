// The stand-in's own way to make string lists (for the records it hands
// out): the same lists as QLIBCSzListAlloc makes, without the fault checks
// that apply to callers of the public functions.
#pragma once

#include <string>
#include <vector>

#include "qlib_core.h"

namespace appliance {

// A list holding `items` in order, or null when memory runs out. Freed with
// QLIBCSzListFree.
QLIBSZLIST* NewStringList(const std::vector<std::string>& items);

// QLIBCSzListPush without its fault check. 0, or -1 with the error recorded.
int PushString(QLIBSZLIST** list, const char* text);

}  // namespace appliance
