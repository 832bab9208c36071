// Compact JSON text of a Json::Value, written straight into a string: the
// very bytes jsoncpp's stream writer gives with no indentation and UTF-8
// emitted as is, at a fraction of its cost (no stream, no settings object,
// no allocation per member name), except that bytes which are not
// well-formed UTF-8 are written as U+FFFD: every text the server writes
// (answers, the activity record, events, log lines) is valid UTF-8 JSON,
// whatever bytes a file or a client gave it. Thread-safe; the caller owns
// the text.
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
// The same, appended to `*out`.
void AppendJsonQuoted(const std::string& text, std::string* out);

}  // namespace host
