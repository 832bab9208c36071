/*
 * Two scanners that keep no state: each walks its argument by index and returns false at the first
 * breach, so true means that every byte was examined.
 */
#include "text_check.h"

namespace qiro {

bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5
      // upward would pass U+10FFFF.
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size()) return false;
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
    }
    if (extra == 2) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      // After E0, a second byte below A0 is overlong; after ED, one above 9F makes a surrogate: ED
      // A0 80 would be U+D800.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
    } else if (extra == 3) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool ValidLanguageCode(const std::string& lang) {
  size_t i = 0;
  while (i < lang.size() && lang[i] >= 'a' && lang[i] <= 'z') ++i;
  if (i < 2 || i > 3) return false;
  if (i == lang.size()) return true;
  if (lang[i] != '-') return false;
  const size_t rest = lang.size() - i - 1;
  // For "en-US", i is 2 and rest is 5 - 2 - 1 = 2; "en-" leaves 0 and is refused.
  if (rest < 2 || rest > 8) return false;
  for (size_t j = i + 1; j < lang.size(); ++j) {
    const char c = lang[j];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qiro
