// %XX decoding, the one decoder of request paths, queries and form bodies.
// A pure function; safe from any thread.
#pragma once

#include <string>

namespace host {

enum class Plus { kAsIs, kSpace };

// Decodes the bytes [begin, end) of `text` into `*out` (replacing it), %XX
// for a byte and, with Plus::kSpace (forms and queries), '+' for a space.
// False for a malformed escape ('%' not followed by two hex digits); *out
// is then unspecified.
bool PercentDecode(const std::string& text, size_t begin, size_t end, Plus plus,
                   std::string* out);

}  // namespace host
