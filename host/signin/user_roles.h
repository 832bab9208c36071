// The role of a Unix user, from the groups the machine gives it: members of
// an administrators' group are admins, members of a viewers' group viewers,
// anyone else has no role. Groups come from the name service (getgrouplist:
// /etc/group and whatever nsswitch.conf adds), read afresh on every call,
// so that a change of membership counts from the next sign-in or renewal.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace host {

struct RoleGroups {
  std::vector<std::string> admin = {"sudo", "qiro-webapi-admins"};
  std::vector<std::string> viewer = {"qiro-webapi-viewers"};
};

enum class UserRole { kNone, kAdmin, kViewer, kUnknownUser };

// The role of `user` under `groups`: kUnknownUser when the name service does
// not know the user.
UserRole RoleOfUser(const std::string& user, const RoleGroups& groups);

}  // namespace host
