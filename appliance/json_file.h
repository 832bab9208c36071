// Strict JSON decoding for the stand-in's data files.
#pragma once

#include <json/value.h>

#include <string>

namespace appliance {

// Parses `text` as one JSON value with nothing after it, no comments and a
// bounded depth. False when it is not such a value.
bool ParseJsonStrict(const std::string& text, Json::Value* out);

}  // namespace appliance
