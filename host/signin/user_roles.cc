/*
 * Resolves a user name to its primary group id, then to the ids of all the user's groups, then to
 * group names, which are matched exactly against the configured lists. Buffers start small and
 * grow up to a limit.
 */
#include "user_roles.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace host {
namespace {

bool NameOfGroup(gid_t gid, std::string* name) {
  std::vector<char> buffer(4096);
  for (;;) {
    group entry;
    group* found = nullptr;
    const int err = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 4096 bytes to at most 1 MiB; ERANGE at that size counts as failure.
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return false;
    *name = entry.gr_name;
    return true;
  }
}

bool InAny(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  for (const std::string& name : names) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) return true;
  }
  return false;
}

}  // namespace

UserRole RoleOfUser(const std::string& user, const RoleGroups& groups) {
  std::vector<char> buffer(4096);
  passwd entry;
  passwd* found = nullptr;
  for (;;) {
    const int err = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A failed lookup gives the same answer as a missing account.
    if (err != 0 || found == nullptr) return UserRole::kUnknownUser;
    break;
  }
  const gid_t primary = entry.pw_gid;
  int count = 64;
  std::vector<gid_t> gids(static_cast<size_t>(count));
  // On failure `count` becomes the number needed: 100 groups fail with 64 slots, then fit.
  while (getgrouplist(user.c_str(), primary, gids.data(), &count) < 0) {
    if (count > 65536) return UserRole::kNone;
    gids.resize(static_cast<size_t>(count));
  }
  gids.resize(static_cast<size_t>(count));
  std::vector<std::string> names;
  for (const gid_t gid : gids) {
    std::string name;
    if (NameOfGroup(gid, &name)) names.push_back(name);
  }
  // Tested first, so membership in both lists gives admin.
  if (InAny(names, groups.admin)) return UserRole::kAdmin;
  if (InAny(names, groups.viewer)) return UserRole::kViewer;
  return UserRole::kNone;
}

}  // namespace host
