/*
 * Turns escaped text back into bytes by copying plain runs whole and stopping only at '%' or,
 * where it means a space, at '+'.
 */
#include "percent_decode.h"

namespace host {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(const std::string& text, size_t begin, size_t end, Plus plus,
                   std::string* out) {
  out->clear();
  out->reserve(end - begin);
  const bool plus_is_space = plus == Plus::kSpace;
  size_t i = begin;
  while (i < end) {
    // A run of bytes that stand for themselves goes in with one append.
    const size_t run = i;
    while (i < end && text[i] != '%' && !(plus_is_space && text[i] == '+')) ++i;
    out->append(text, run, i - run);
    if (i == end) break;
    if (text[i] == '+') {
      *out += ' ';
      ++i;
      continue;
    }
    // Both digits must lie before `end`: "%41" with end 3 passes (2 < 3), "%4" with end 2 does
    // not.
    if (i + 2 >= end) return false;
    const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return true;
}

}  // namespace host
