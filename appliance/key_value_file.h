// Files of `key="value"` lines (etc/qiroinfo.conf, etc/ntp.conf): parsing,
// lookup and atomic update under an exclusive lock. Blank lines, comments
// and lines that do not parse are kept as they stand. Safe from several
// threads and processes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace appliance {

struct KeyValueLine {
  bool is_entry = false;  // false: kept verbatim in `raw`
  std::string key;
  std::string value;
  std::string raw;
};

using KeyValueLines = std::vector<KeyValueLine>;

// [A-Za-z0-9_.-]+
bool ValidKey(const std::string& key);
// No newline, carriage return or NUL.
bool ValidValue(const std::string& value);

KeyValueLines ParseKeyValueText(const std::string& content);
std::string FormatKeyValueText(const KeyValueLines& lines);

// Looks `key` up in the file at `path` (a root-resolved path). 0 with
// `*found` telling whether the file holds a non-empty value; a missing file
// holds no keys. Otherwise an error code.
int ReadKeyValue(const std::string& path, std::string_view key, std::string* value,
                 bool* found);

// The same for the system's file `system_path` (a constant of the caller's
// code, resolved under the root): the calling thread keeps the path it
// resolved last, for a caller that reads the same file at every call.
int ReadSystemKeyValue(const char* system_path, std::string_view key, std::string* value,
                       bool* found);

// The parsed lines of the file at `path` (none for a missing file), shared
// and immutable, or null with `*error` set. For a caller that reads several
// keys of one file: one lookup instead of one a key.
std::shared_ptr<const KeyValueLines> LoadKeyValueLines(const std::string& path, int* error);

// Stores every pair, replacing each key's line where it stands or appending
// one, in one atomic replacement of the file under its lock. 0 or an error
// code; a refused key or value changes nothing.
int WriteKeyValues(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace appliance
