// Copying texts into the fixed-width fields of the libraries' records.
#pragma once

#include <stddef.h>

#include <string>

namespace appliance {

// Copies at most size - 1 bytes of `text` and a NUL into `out`, cutting at a
// character boundary so that a UTF-8 character is never split.
void CopyTextCut(const std::string& text, char* out, size_t size);
// The same for the `length` bytes at `text`.
void CopyTextCut(const char* text, size_t length, char* out, size_t size);

}  // namespace appliance
