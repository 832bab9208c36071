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

void CopyTextEllipsis(const std::string& text, char* out, size_t size) {
  static const char kEllipsis[] = "\xe2\x80\xa6";
  const size_t mark = sizeof(kEllipsis) - 1;
  if (text.size() < size || size <= mark + 1) {
    CopyTextCut(text, out, size);
    return;
  }
  // Room for the words, the mark and the NUL.
  size_t n = size - 1 - mark;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // Back to the last space, unless that throws away more than half the room.
  size_t space = text.rfind(' ', n);
  if (space != std::string::npos && space >= n / 2) n = space;
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == ',' || text[n - 1] == ';')) --n;
  memcpy(out, text.data(), n);
  memcpy(out + n, kEllipsis, mark);
  out[n + mark] = '\0';
}

}  // namespace appliance
