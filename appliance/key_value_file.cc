/*
 * Turns text of `key="value"` lines into a list that keeps unparsed lines in their place, and
 * back. Reads go through the parsed-file cache, and a missing file reads as an empty list. A write
 * checks its pairs, then takes the lock, loads, edits a copy and replaces the whole file, in that
 * order, so that a second writer starts from the first one's result. When a key stands twice,
 * reading and writing both use its first line.
 */
#include "key_value_file.h"

#include <memory>

#include "file_io.h"
#include "last_error.h"
#include "parsed_cache.h"
#include "root.h"
#include "thread_state.h"

namespace appliance {
namespace {

// `*entry` is written only once the whole line has parsed, so a refused line stays a raw one. The
// key must start in the first column, as a leading space would count as part of it. The line
// `a="x\"y"` gives the key a and the value x"y.
bool ParseEntry(const std::string& line, KeyValueLine* entry) {
  const std::string::size_type equals = line.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  const std::string key = line.substr(0, equals);
  if (!ValidKey(key)) return false;
  std::string::size_type pos = equals + 1;
  if (pos >= line.size() || line[pos] != '"') return false;
  ++pos;
  std::string value;
  for (;;) {
    if (pos >= line.size()) return false;  // no closing quote
    const char c = line[pos++];
    if (c == '"') break;
    if (c == '\\') {
      // A backslash may stand only before a quote or another backslash, the two characters that
      // Escape marks; before any other it makes the whole line raw.
      if (pos >= line.size() || (line[pos] != '"' && line[pos] != '\\')) return false;
      value += line[pos++];
      continue;
    }
    value += c;
  }
  // The carriage return lets lines with CRLF ends parse. What follows the quote is not kept when
  // the entry is formatted again.
  if (line.find_first_not_of(" \t\r", pos) != std::string::npos) return false;
  entry->is_entry = true;
  entry->key = key;
  entry->value = value;
  return true;
}

std::string Escape(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

ParseResult ParseForCache(const std::string& content) {
  return ParseResult{0, std::make_shared<KeyValueLines>(ParseKeyValueText(content))};
}

// A missing file holds no keys.
std::shared_ptr<const KeyValueLines> LoadLines(const std::string& path, int* error) {
  auto lines = LoadParsed<KeyValueLines>(path, "key-value", ParseForCache, error);
  if (*error == kErrNotFound) {
    *error = 0;
    // Lent without a count of owners (it lives as long as the process):
    // every thread hands it out for every missing state file, and copies of
    // a shared count would pass its cache line from core to core.
    static const KeyValueLines* const kNone = new KeyValueLines();
    lines = std::shared_ptr<const KeyValueLines>(std::shared_ptr<const KeyValueLines>(), kNone);
  }
  return lines;
}

}  // namespace

bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidValue(const std::string& value) {
  // The length is needed: without it the string would end before its NUL, and a NUL in the value
  // would pass.
  return value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos;
}

KeyValueLines ParseKeyValueText(const std::string& content) {
  KeyValueLines lines;
  std::string::size_type start = 0;
  while (start < content.size()) {
    std::string::size_type end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    KeyValueLine line;
    line.raw = content.substr(start, end - start);
    const std::string::size_type first = line.raw.find_first_not_of(" \t");
    if (first != std::string::npos && line.raw[first] != '#') ParseEntry(line.raw, &line);
    lines.push_back(line);
    // Steps over the newline, so a final one adds no empty line: "a\n\nb\n" gives three lines, a,
    // an empty one and b.
    start = end + 1;
  }
  return lines;
}

std::string FormatKeyValueText(const KeyValueLines& lines) {
  std::string out;
  for (const KeyValueLine& line : lines) {
    if (line.is_entry) {
      out += line.key + "=\"" + Escape(line.value) + "\"\n";
    } else {
      out += line.raw + "\n";
    }
  }
  return out;
}

std::shared_ptr<const KeyValueLines> LoadKeyValueLines(const std::string& path, int* error) {
  auto lines = LoadLines(path, error);
  if (*error != 0) return nullptr;
  return lines;
}

int ReadKeyValue(const std::string& path, std::string_view key, std::string* value,
                 bool* found) {
  *found = false;
  // Lent: read before any other lookup. A missing file holds no keys.
  const ParseResult& result = LookupParsedFile(path, "key-value", ParseForCache);
  if (result.error == kErrNotFound) return 0;
  if (result.error != 0) return result.error;
  for (const KeyValueLine& line : *static_cast<const KeyValueLines*>(result.value.get())) {
    // An empty value ends the search too: `*value` is set, but `*found` stays false.
    if (line.is_entry && line.key == key) {
      *value = line.value;
      *found = !line.value.empty();
      return 0;
    }
  }
  return 0;
}

int ReadSystemKeyValue(const char* system_path, std::string_view key, std::string* value,
                       bool* found) {
  thread_local std::string* t_path = nullptr;
  return ReadKeyValue(KeptUnderRoot(&ThreadState(&t_path), system_path), key, value, found);
}

int WriteKeyValues(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& entry : entries) {
    if (!ValidKey(entry.first) || !ValidValue(entry.second)) return kErrBadArgument;
  }
  // The lock is on a file of its own because the data file is itself replaced.
  FileLock lock(path + ".lock");
  if (lock.status() != 0) return lock.status();
  int error = 0;
  const auto current = LoadLines(path, &error);
  if (error != 0) return error;
  // The loaded lines are shared and immutable, so the edit works on a copy.
  KeyValueLines lines = *current;
  for (const auto& entry : entries) {
    bool replaced = false;
    for (KeyValueLine& line : lines) {
      if (line.is_entry && line.key == entry.first) {
        line.value = entry.second;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      KeyValueLine line;
      line.is_entry = true;
      line.key = entry.first;
      line.value = entry.second;
      // The next pair's search sees this line, so a key given twice is stored once, with its last
      // value.
      lines.push_back(line);
    }
  }
  return ReplaceFile(path, FormatKeyValueText(lines));
}

}  // namespace appliance
