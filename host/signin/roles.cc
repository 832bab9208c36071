/*
 * Settles the verb first and the role second, going by the row's changes_state and nothing in its
 * name; a decision left as it starts, with code 0, lets the call run.
 */
#include "roles.h"

namespace host {

const char* RoleName(Role role) { return role == Role::kViewer ? "viewer" : "admin"; }

AccessDecision CheckAccess(const MethodRow& row, Role role, const std::string& verb) {
  AccessDecision decision;
  const bool post = verb == "POST";
  const bool get = verb == "GET";
  // HEAD passes neither test, so it gets 405 even for a read-only method.
  if (row.changes_state ? !post : !(post || get)) {
    decision.code = 405;
    decision.allow = row.changes_state ? "POST" : "GET, POST";
    decision.detail = row.changes_state ? row.api + " " + row.method + " changes state and is called only by POST"
                                        : row.api + " " + row.method + " is called by GET or POST";
    return decision;
  }
  if (row.changes_state && role != Role::kAdmin) {
    decision.code = 403;
    decision.detail = row.api + " " + row.method + " changes state; the " + RoleName(role) +
                      " role may only look";
  }
  return decision;
}

}  // namespace host
