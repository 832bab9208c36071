// The bearer token that guards the HTTP interface.
#pragma once

#include <string>

namespace host {

// Reads the token from `path`, creating the file with a fresh random token
// (from the kernel's random source) and mode 0600 when it is missing. False
// with `*error` when the file cannot be made or read, holds no usable token,
// or may be read by users other than its owner.
bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error);

// Compares in time that depends only on the length of `expected`.
bool TokenMatches(const std::string& expected, const std::string& given);

}  // namespace host
