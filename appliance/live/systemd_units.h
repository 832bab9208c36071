// The services that systemd runs: the registry's entries with a unit, driven
// over the system bus, never by running systemctl.
//
// A mirror of each unit's properties is read once, when the unit is first
// asked about, and kept current by systemd's signals (PropertiesChanged on
// the unit, UnitFilesChanged, Reloading, JobRemoved), and read afresh after
// the bus connection comes back; every change is told to the change feed.
// A steady-state lookup therefore makes no bus call. The mirror is written
// on the bus thread alone, in the order messages came, so a read's reply
// never overwrites a newer signal; a unit whose signals' match is not
// installed is read afresh at each lookup, and while the bus is away a unit
// already read answers from the mirror as it stood. Start, stop and restart
// are jobs in mode "replace" awaited to their end; the start setting is
// changed through EnableUnitFiles / DisableUnitFiles and a Reload (as root),
// or through the package's helper units (qiro-webapi-enable@NAME.service and
// qiro-webapi-disable@NAME.service) that its polkit rule lets the service's
// user start for exactly the units it may manage.
//
// Every function returns 0 or an error code of last_error.h with its note
// set (naming the unit and systemd's error), and is safe to call from
// several threads. No request text reaches systemd: unit names come from
// the registry, which checked them.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "journal.h"
#include "service_state.h"

namespace appliance {
namespace live {

// What a unit is, as the mirror holds it.
struct UnitView {
  std::string load_state;       // "loaded", "not-found", ...
  std::string active_state;     // "active", "inactive", "failed", ...
  std::string sub_state;        // "running", "dead", "auto-restart", ...
  std::string unit_file_state;  // "enabled", "disabled", "static", ...
  std::string result;           // the service's Result: "success", "exit-code", ...
};

int UnitRead(const std::string& unit, UnitView* out);

// Whether systemd knows the unit (its LoadState is not "not-found").
int UnitSupported(const std::string& unit, bool* supported);
// Whether its start setting can be changed: the unit file is enabled or
// disabled. Any other state (static, masked, generated, ...) is logged once
// with the reason.
int UnitControllable(const std::string& unit, bool* controllable);
// 1 running, 2 stopped, 4 error (see docs/appliance-format.md).
int UnitStatus(const std::string& unit, int* status);
// The status of a unit in `active_state` and `sub_state`, as UnitStatus.
int StatusOf(const std::string& active_state, const std::string& sub_state);

// What the end of a job (JobRemoved's result: done, canceled, timeout,
// failed, dependency, skipped, invalid) answers a start (or restart) when
// `start`, else a stop: 0 for done, else an error code of last_error.h, and
// a text naming the result ("job canceled before it ended ...").
struct JobAnswer {
  int code;
  std::string text;
};
JobAnswer AnswerOfJob(const std::string& result, bool start);
// 1 when the unit file is enabled, 2 otherwise.
int UnitRunKey(const std::string& unit, int* run_key);

// Jobs, awaited to their end (kJobTimeoutMs at most). A start or restart
// whose job does not end "done" fails with AnswerOfJob's code; one whose
// unit fails within kReadyWindowMs of it, or is left inactive (a condition
// not met, named in the text), is a failed start (kErrExec); either is
// logged with the unit's Result and its last journal lines. `persist` makes
// the start setting follow, as for the stand-in's own services. This
// server runs one of these at a time per unit: a request of the same kind
// (and persist) made while one runs is merged into it and gets its result,
// one of another kind waits for it to end.
int UnitStart(const std::string& service_id, const std::string& unit, bool persist);
int UnitStop(const std::string& service_id, const std::string& unit, bool persist);
int UnitRestart(const std::string& service_id, const std::string& unit);
// setting 1: start at boot (enable), 2: not (disable).
int UnitSetStartSetting(const std::string& unit, int setting);

int UnitSupervision(const std::string& unit, Supervision* out);
// The last `lines` lines (at most kMaxJournalLines) of the unit's journal:
// what the unit wrote (_SYSTEMD_UNIT) and what systemd said about it.
int UnitLogTail(const std::string& unit, int lines, std::vector<std::string>* out);
// The same, each line with when the journal got it (journal.h; 0 for the
// failure record's line).
int UnitLogTailTimed(const std::string& unit, int lines, std::vector<JournalLine>* out);

// Starts one of the package's helper units (a oneshot unit that does one
// change as root for the server) and waits for its job; `*result` is the
// job's result ("done", "failed", ...). 0, or an error code with the note
// naming the unit and systemd's error.
int UnitRunHelper(const std::string& helper, std::string* result);

// Calls `hook` on the bus thread whenever the mirror sees a unit's start
// setting (its UnitFileState) change, whoever changed it; the hook must not
// block. One hook a process: a later call replaces it.
void OnStartSettingChange(std::function<void(const std::string& unit)> hook);

// Bus traffic of the process so far, for the benchmarks and tests.
struct UnitBusCounters {
  uint64_t calls = 0;
  uint64_t signals = 0;
};
UnitBusCounters UnitCounters();

constexpr int kJobTimeoutMs = 30000;
constexpr int kMaxJournalLines = 500;

}  // namespace live
}  // namespace appliance
