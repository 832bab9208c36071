#include "text_field.h"

#include <string.h>

namespace appliance {

void CopyTextCut(const std::string& text, char* out, size_t size) {
  if (size == 0) return;
  size_t n = text.size() < size ? text.size() : size - 1;
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace appliance
