// Who may call what, and by which HTTP verb. A token carries a role: the
// administrator's token and sign-in sessions are "admin", the viewer token
// is "viewer". Whether a method changes state is the module's declaration
// (MethodRow::changes_state, from its read-only table), never guessed from
// names here. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "module_loader.h"

namespace host {

enum class Role { kAdmin, kViewer };

// "admin" or "viewer".
const char* RoleName(Role role);

struct AccessDecision {
  int code = 0;        // 0 when the call may run, else 403 or 405
  std::string allow;   // with 405: the Allow header's value
  std::string detail;  // with an error: the text for the answer
};

// The decision for calling `row` by `verb` ("GET", "HEAD", "POST", ...) with
// `role`. A HEAD never runs a method; a state-changing method answers only
// POST (405 comes before 403: the verb is wrong whoever asks), and only an
// administrator.
AccessDecision CheckAccess(const MethodRow& row, Role role, const std::string& verb);

}  // namespace host
