// Compact JSON text of a Json::Value, written straight into a string: the
// very bytes jsoncpp's stream writer gives with no indentation and UTF-8
// emitted as is, at a fraction of its cost (no stream, no settings object,
// no allocation per member name). Thread-safe; the caller owns the text.
#pragma once

#include <json/value.h>

#include <string>

namespace host {

// The compact text of `value`, byte for byte what jsoncpp's StreamWriter
// writes with indentation "" and emitUTF8. Values with comments attached
// and real numbers are handed to jsoncpp itself, so the bytes stay the same.
std::string CompactJson(const Json::Value& value);

// The compact text of the string `text` as a JSON value, as CompactJson
// writes it, without making a Json::Value of it.
std::string JsonQuoted(const std::string& text);

}  // namespace host
