/*
 * Cuts text to fit a fixed-size buffer; the string form forwards to the pointer form.
 */
#include "text_field.h"

#include <string.h>

namespace appliance {

void CopyTextCut(const std::string& text, char* out, size_t size) {
  CopyTextCut(text.data(), text.size(), out, size);
}

void CopyTextCut(const char* text, size_t length, char* out, size_t size) {
  if (size == 0) return;
  size_t n = length < size ? length : size - 1;
  // A cut text may end mid-character: "aé" (3 bytes) with size 3 starts at n = 2, a continuation
  // byte, and backs up to 1.
  if (n < length) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace appliance
