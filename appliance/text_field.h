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

// For prose shown to a reader (a description): when `text` does not fit, it
// is cut after the last whole word that leaves room for "…" (U+2026), which
// is appended; a text without a space early enough is cut at a character
// boundary instead. A text that fits is copied whole.
void CopyTextEllipsis(const std::string& text, char* out, size_t size);

}  // namespace appliance
