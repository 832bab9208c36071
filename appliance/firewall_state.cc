// The firewall's consistency calls of qiro_firewall.h: the server's own
// ports, the repair at start, the set-back of a guarded change and the
// following of outside start-setting changes. With the files backend they
// do nothing.
#include <string.h>

#include <string>

#include "faults.h"
#include "last_error.h"
#include "live/firewall_rules.h"
#include "qiro_firewall.h"
#include "text_field.h"

extern "C" {

int QIROFwServerPortsSet(const char* ports) {
  if (ports == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  return appliance::live::SetServerPorts(ports) == 0 ? 0 : -1;
}

// Returns 1 when the sync changed something, 0 when it changed nothing and -1 on failure. `what`
// may be null, and `size` is then ignored; otherwise it must be at least 1, room for the
// terminating zero.
int QIROFwRepair(char* what, int size) {
  if (what != nullptr && size <= 0) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIROFwRepair", nullptr)) return -1;
  // Emptied before the sync, so that a failed or unchanged repair leaves an empty text; the early
  // returns above leave the buffer untouched.
  if (what != nullptr) what[0] = '\0';
  appliance::live::SyncOutcome outcome;
  if (appliance::live::SyncFirewall(nullptr, &outcome, /*check_permanent=*/true) != 0) return -1;
  if (!outcome.changed) return 0;
  if (what != nullptr) appliance::CopyTextCut(outcome.differed, what, static_cast<size_t>(size));
  return 1;
}

int QIROFwSetBackSave(void) {
  if (APPLIANCE_FAULT("QIROFwSetBackSave", nullptr)) return -1;
  return appliance::live::SaveSetBack() == 0 ? 0 : -1;
}

// Success has two values, 1 when something was restored and 0 when not, so callers must test for
// -1 rather than for non-zero.
int QIROFwSetBackRestore(void) {
  if (APPLIANCE_FAULT("QIROFwSetBackRestore", nullptr)) return -1;
  bool restored = false;
  if (appliance::live::RestoreSetBack(&restored) != 0) return -1;
  return restored ? 1 : 0;
}

int QIROFwSetBackForget(void) { return appliance::live::ForgetSetBack() == 0 ? 0 : -1; }

void QIROFwFollow(QIRO_FW_FOLLOW_HOOK hook, void* context) {
  if (hook == nullptr) {
    appliance::live::FollowStartSettings(nullptr);
    return;
  }
  // The callback copies both pointers but not what `context` points to, which must stay valid for
  // as long as the callback can run.
  appliance::live::FollowStartSettings(
      [hook, context](const appliance::live::SyncOutcome& outcome, int code) {
        if (hook == nullptr) return;
        const char* reason = outcome.reason.empty() ? "system" : outcome.reason.c_str();
        // The hook's third argument tells how to read its first: 1 means the error note, 0 the
        // outcome's differences. A hook that needs either text after it returns must copy it.
        if (code != 0) {
          hook(appliance::CurrentNote().c_str(), reason, 1, context);
        } else {
          hook(outcome.differed.c_str(), reason, 0, context);
        }
      });
}

}  // extern "C"
