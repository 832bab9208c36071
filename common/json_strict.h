// Strict JSON decoding, for data files and for request text alike: one value,
// nothing after it, no comments, a bounded depth. Pure functions over their
// arguments; safe to call from several threads at once.
#pragma once

#include <json/value.h>

#include <string>

namespace qiro {

// Parses `text` as one JSON value with nothing after it, no comments and a
// depth of at most 200. True and the value in `*out`; false when `text` is
// not such a value (`*out` is then unspecified). Never throws.
bool ParseJsonStrict(const std::string& text, Json::Value* out);

// The same, with why the text is not such a value in `*error` when it is not:
// "line 1, column 24: Missing ',' or '}' in object declaration".
bool ParseJsonStrict(const std::string& text, Json::Value* out, std::string* error);

}  // namespace qiro
