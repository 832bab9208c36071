// The bearer token that guards the HTTP interface.
#pragma once

#include <string>

namespace host {

// Who besides its owner may read a token file that is accepted.
enum class TokenReaders {
  kOwner,          // the administrator's token: mode 0600 or stricter
  kOwnerAndGroup,  // the viewer's: 0640 too, so that a group (a metrics scraper) may read it
};

// Reads the token from `path`, creating the file with a fresh random token
// (from the kernel's random source) and mode 0600 when it is missing. False
// with `*error` when the file cannot be made or read, holds no usable token,
// may be written by anyone but its owner, or read by others than `readers`.
bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error,
                       TokenReaders readers = TokenReaders::kOwner);

// Compares in time that depends only on the length of `expected`.
bool TokenMatches(const std::string& expected, const std::string& given);

}  // namespace host
