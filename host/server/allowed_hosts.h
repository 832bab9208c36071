// The Host names the server answers for besides its command line's
// (--allow-host): the names of a file, one a line, read at start and again
// on reload, so that a name is added or taken away without a restart.
//
// The file (normally etc/webapi-allowed-hosts under the root) holds host
// names or addresses, one a line; blank lines and lines from '#' are
// ignored. A missing file allows no further names. Thread-safe.
#pragma once

#include <set>
#include <string>

#include "mutex.h"

namespace host {

class AllowedHosts {
 public:
  // At most this many names; a longer file is refused.
  static constexpr size_t kMaxNames = 256;

  explicit AllowedHosts(std::string path) : path_(std::move(path)) {}

  // Reads the file. On success the names are replaced and `*change`
  // says what differs ("" when nothing does); a file that cannot be read or
  // holds a line that is not a host name keeps the names held before, with
  // `*error` naming the file (and line) and the reason.
  bool Load(std::string* change, std::string* error);

  // Whether `name` (from a Host header, without port or brackets) is one of
  // the file's names, case-insensitively.
  bool Allows(const std::string& name) const;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable qiro::Mutex mu_;
  std::set<std::string> names_ GUARDED_BY(mu_);  // in lower case
};

}  // namespace host
