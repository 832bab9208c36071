// Reading the stand-in's JSON data files: strict parsing and optional members.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "json_strict.h"

namespace appliance {

// The data files are parsed as strictly as request text is.
using qiro::ParseJsonStrict;

// Optional members of a JSON object, as the data files have them: true when
// the member is absent (`*out` is then left as it is) or has the type, false
// when it has another type.
bool ReadOptionalBool(const Json::Value& object, const char* name, bool* out);

// An optional array of strings, appended to `*out`; `*present` (when not
// null) tells whether the member is there. False for a member that is not an
// array of strings.
bool ReadOptionalStrings(const Json::Value& object, const char* name,
                         std::vector<std::string>* out, bool* present = nullptr);

}  // namespace appliance
