/*
 * Keeps two flags per thread: a refusal between BeginNoWait and EndNoWait marks the attempt, and
 * EndNoWait reports the mark and clears it.
 */
#include "no_wait.h"

#include "last_error.h"

namespace appliance {
namespace {

// Nothing to construct: one access of the thread's storage a check.
struct NoWaitState {
  bool on;
  bool refused;
};

thread_local NoWaitState t_no_wait = {false, false};

}  // namespace

bool NoWait() { return t_no_wait.on; }

int RefuseWait(const char* operation, const std::string& path) {
  NoWaitState& state = t_no_wait;
  if (!state.on) return 0;
  // Sticks even where the caller drops the returned code, as LookupParsedFile does for an
  // unwatched missing file.
  state.refused = true;
  return NoteFailure(kErrWouldWait, operation, path, "would wait (tried without waiting)");
}

void BeginNoWait() { t_no_wait = NoWaitState{true, false}; }

bool EndNoWait() {
  // Read before the reset, after which NoWaitRefused answers false.
  const bool refused = t_no_wait.refused;
  t_no_wait = NoWaitState{false, false};
  return refused;
}

bool NoWaitRefused() { return t_no_wait.refused; }

}  // namespace appliance
