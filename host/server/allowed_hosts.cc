/*
 * Parses the names file into a local set without the lock, then compares that set with the held
 * one and replaces it under the lock. The held names change only after the whole file has passed,
 * so a lookup running during a reload sees either the old set or the new one. Loading and lookup
 * fold case through the same helper, which lets the lookup be a plain set search.
 */
#include "allowed_hosts.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <sstream>

#include "file_util.h"

namespace host {
namespace {

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A DNS name, an IPv4 address or an IPv6 address (without brackets):
// letters, digits, '-', '.', ':' only, at most 253 bytes.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (const char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ':') return false;
  }
  return true;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

bool AllowedHosts::Load(std::string* change, std::string* error) {
  change->clear();
  std::string content;
  const qiro::FileError failure = qiro::ReadFile(path_, &content);
  std::set<std::string> names;
  // A missing file goes on to the parse instead of failing.
  if (failure.failed() && failure.error != ENOENT) {
    *error = "cannot read " + path_ + ": " + strerror(failure.error);
    return false;
  }
  std::istringstream lines(content);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // Without a '#', find gives npos and substr keeps the whole line. "  NAS.local # office" is
    // cut and trimmed to "NAS.local", then stored as "nas.local".
    line = line.substr(0, line.find('#'));
    const size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    const std::string name = line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
    if (!IsHostName(name)) {
      *error = path_ + ":" + std::to_string(number) + ": not a host name or address";
      return false;
    }
    names.insert(Lower(name));
    // Checked after the insert, so repeated names cost nothing: 256 distinct names pass, the 257th
    // fails.
    if (names.size() > kMaxNames) {
      *error = path_ + ": more than " + std::to_string(kMaxNames) + " names";
      return false;
    }
  }
  qiro::MutexLock lock(&mu_);
  if (names != names_) {
    std::set<std::string> added, removed;
    for (const std::string& name : names) {
      if (names_.count(name) == 0) added.insert(name);
    }
    for (const std::string& name : names_) {
      if (names.count(name) == 0) removed.insert(name);
    }
    *change = "allowed host names of " + path_;
    if (!added.empty()) *change += "; added " + Joined(added);
    if (!removed.empty()) *change += "; removed " + Joined(removed);
    names_ = std::move(names);
  }
  return true;
}

bool AllowedHosts::Allows(const std::string& name) const {
  const std::string lower = Lower(name);
  qiro::MutexLock lock(&mu_);
  return names_.count(lower) != 0;
}

}  // namespace host
