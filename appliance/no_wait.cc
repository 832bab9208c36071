#include "no_wait.h"

#include "last_error.h"

namespace appliance {
namespace {

// Nothing to construct: one access of the thread's storage a check.
struct NoWaitState {
  bool on;
  bool refused;
  int steps;
};

thread_local NoWaitState t_no_wait = {false, false, 0};

}  // namespace

bool NoWait() { return t_no_wait.on; }

int RefuseWait(const char* operation, const std::string& path) {
  NoWaitState& state = t_no_wait;
  if (!state.on) return 0;
  state.refused = true;
  return NoteFailure(kErrWouldWait, operation, path, "would wait (tried without waiting)");
}

int NoWaitStep(const std::string& path) {
  NoWaitState& state = t_no_wait;
  if (!state.on || ++state.steps <= kNoWaitMaxSteps) return 0;
  return RefuseWait("more work than a try without waiting takes:", path);
}

int NoWaitSteps() { return t_no_wait.steps; }

void BeginNoWait() { t_no_wait = NoWaitState{true, false, 0}; }

bool EndNoWait() {
  const bool refused = t_no_wait.refused;
  t_no_wait = NoWaitState{false, false, 0};
  return refused;
}

bool NoWaitRefused() { return t_no_wait.refused; }

}  // namespace appliance
