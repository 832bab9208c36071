// A member of a JSON object found by a constant name, without measuring the
// name at every call.
#pragma once

#include <json/value.h>

#include <cstddef>

namespace host {

// The member `name` of `object`, or null (also when `object` is not an
// object). `name` is a string literal or another array of known length.
template <std::size_t N>
inline const Json::Value* FindMember(const Json::Value& object, const char (&name)[N]) {
  return object.find(name, name + N - 1);
}

}  // namespace host
