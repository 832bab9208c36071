#include "service_state.h"

#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "backends.h"
#include "file_io.h"
#include "key_value_file.h"
#include "parsed_cache.h"
#include "last_error.h"
#include "live/chrony.h"
#include "live/journal.h"
#include "live/systemd_units.h"
#include "no_wait.h"
#include "root.h"
#include "thread_state.h"

namespace appliance {
namespace {

// Lines of the log quoted in the system log when a start fails.
constexpr int kFailureLogLines = 5;
// How long a stop waits for the watcher to record the exit.
constexpr int kExitRecordWaitMs = 1000;

struct ServiceState {
  int status = 2;
  int run_key = 2;
  ProcessId process;
  int64_t started_at_ms = 0;
  int restarts = 0;
  int64_t restarts_boot = 0;  // the boot mark the restart count belongs to
};

// Paths are built only from identifiers that the registry holds and that
// ValidServiceId accepted when it was loaded.
thread_local std::string* t_state_path = nullptr;

// The service's state file, built in the calling thread's buffer, which
// keeps its capacity, so that the reads of a listing (one a service)
// allocate no path. Valid until the thread's next call.
const std::string& StatePathForRead(const ServiceDefinition& service) {
  static constexpr char kFolder[] = "/var/services/";
  static constexpr char kSuffix[] = ".state";
  std::string& path = ThreadState(&t_state_path);
  const std::string& root = RootDir();
  path.clear();
  path.reserve(root.size() + sizeof(kFolder) + service.id.size() + sizeof(kSuffix));
  path.append(root).append(kFolder, sizeof(kFolder) - 1).append(service.id);
  path.append(kSuffix, sizeof(kSuffix) - 1);
  return path;
}

std::string StatePath(const ServiceDefinition& service) { return StatePathForRead(service); }

std::string ExitPath(const ServiceDefinition& service) {
  return UnderRoot("/var/services/" + service.id + ".exit");
}

std::string LockPath(const ServiceDefinition& service) {
  return UnderRoot("/var/lock/" + service.id + ".lock");
}

std::string LogPath(const ServiceDefinition& service) {
  return UnderRoot("/var/log/services/" + service.id + ".log");
}

std::string PidFilePath(const ServiceDefinition& service) {
  return UnderRoot("/var/run/" + service.id + ".pid");
}

std::string BootPath() { return UnderRoot("/var/run/supervisor.boot"); }

int ReadInt(const std::string& path, const char* key, long long fallback, long long* out) {
  std::string text;
  bool found = false;
  const int code = ReadKeyValue(path, key, &text, &found);
  if (code != 0) return code;
  *out = found ? strtoll(text.c_str(), nullptr, 10) : fallback;
  return 0;
}

int64_t BootMark() {
  long long boot = 0;
  return ReadInt(BootPath(), "boot_ms", 0, &boot) == 0 ? boot : 0;
}

// The value of the file's first line for `key`, read as a number; `fallback`
// when there is none or it is empty.
long long LineInt(const KeyValueLines& lines, const char* key, long long fallback) {
  for (const KeyValueLine& line : lines) {
    if (line.is_entry && line.key == key) {
      return line.value.empty() ? fallback : strtoll(line.value.c_str(), nullptr, 10);
    }
  }
  return fallback;
}

// The state file is checked once per request by the parse cache, so a
// listing that asks for the start setting and then the status reads it once.
int ReadState(const ServiceDefinition& service, ServiceState* state) {
  int code = 0;
  const auto lines = LoadKeyValueLines(StatePathForRead(service), &code);
  if (code != 0) return code;
  state->status = static_cast<int>(
      LineInt(*lines, "status", service.exec.empty() ? service.status : 2));
  state->run_key = static_cast<int>(LineInt(*lines, "run_key", service.run_key));
  state->process.pid = static_cast<pid_t>(LineInt(*lines, "pid", 0));
  state->process.start_time = static_cast<uint64_t>(LineInt(*lines, "start_time", 0));
  state->started_at_ms = LineInt(*lines, "started_at_ms", 0);
  state->restarts = static_cast<int>(LineInt(*lines, "restarts", 0));
  state->restarts_boot = LineInt(*lines, "restarts_boot", 0);
  return 0;
}

// The read ReadStateChecked keeps: as a CheckMemo keyed by the entry and its
// name (an entry of a reloaded registry may take the old one's address),
// compared in place, since a key made for every call would copy the name.
struct Kept {
  bool kept = false;
  uint64_t mark = 0;
  const ServiceDefinition* service = nullptr;
  std::string id;
  struct Read {
    int code = 0;
    ServiceState state;
  } read;
};

thread_local Kept* t_kept_read = nullptr;

// ReadState for the reads outside a service's lock: a listing asks for the
// start setting and then the status of each service, and the second is
// answered from the first for the rest of the thread's check (a write or a
// lock ends it). A failed read is not kept, so that it is reported again.
int ReadStateChecked(const ServiceDefinition& service, ServiceState* state) {
  Kept& memo = ThreadState(&t_kept_read);
  const uint64_t mark = CheckMark();
  if (!(memo.kept && memo.mark == mark && memo.service == &service &&
        memo.id == service.id)) {
    memo.read.code = ReadState(service, &memo.read.state);
    memo.kept = memo.read.code == 0;
    memo.mark = mark;
    memo.service = &service;
    memo.id.assign(service.id);
  }
  const Kept::Read& read = memo.read;
  if (read.code == 0) *state = read.state;
  return read.code;
}

int WriteState(const ServiceDefinition& service, const ServiceState& state) {
  return WriteKeyValues(StatePath(service),
                        {{"status", std::to_string(state.status)},
                         {"run_key", std::to_string(state.run_key)},
                         {"pid", std::to_string(state.process.pid)},
                         {"start_time", std::to_string(state.process.start_time)},
                         {"started_at_ms", std::to_string(state.started_at_ms)},
                         {"restarts", std::to_string(state.restarts)},
                         {"restarts_boot", std::to_string(state.restarts_boot)}});
}

bool Running(const ServiceDefinition& service, const ServiceState& state) {
  if (service.exec.empty()) return state.status == 1;
  return state.status == 1 && ProcessAlive(state.process);
}

std::vector<std::string> ExpandedArgs(const ServiceDefinition& service) {
  const std::string root = RootDir().empty() ? "/" : RootDir();
  std::vector<std::string> args;
  for (std::string arg : service.exec) {
    for (std::string::size_type at = arg.find("{root}"); at != std::string::npos;
         at = arg.find("{root}", at + root.size())) {
      arg.replace(at, 6, root);
    }
    args.push_back(arg);
  }
  return args;
}

std::vector<std::string> SplitTail(const std::string& text, int lines, bool whole_file) {
  std::vector<std::string> out;
  std::string::size_type end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // the last line's own newline
  while (static_cast<int>(out.size()) < lines && end > 0) {
    const std::string::size_type nl = text.rfind('\n', end - 1);
    const std::string::size_type begin = nl == std::string::npos ? 0 : nl + 1;
    // A line cut by the start of a partial read is not shown.
    if (nl == std::string::npos && !whole_file) break;
    out.push_back(text.substr(begin, end - begin));
    if (nl == std::string::npos) break;
    end = nl;
  }
  return std::vector<std::string>(out.rbegin(), out.rend());
}

int LogTail(const ServiceDefinition& service, int lines, std::vector<std::string>* out) {
  out->clear();
  if (lines <= 0) return 0;
  std::string text;
  const int code = ReadFileTail(LogPath(service), kLogTailBytes, &text);
  if (code == kErrNotFound) return 0;
  if (code != 0) return code;
  *out = SplitTail(text, lines, text.size() < kLogTailBytes);
  return 0;
}

// Runs `step`, file work after a failure (which may note a missing file on
// its way), so that the failure's own note is still what the caller's error
// names. Returns what `step` returns.
template <typename Step>
int KeepingNote(Step step) {
  const int code = CurrentNoteCode();
  const std::string note = CurrentNote();
  const int result = step();
  if (code != kErrNone) SetNote(code, note);
  return result;
}

// The failure's reason for the system log: how the program ended and the
// last lines it wrote.
void LogStartFailure(const ServiceDefinition& service, const ProcessExit& exit) {
  std::string reason = "service " + service.id + ": start failed: " + DescribeExit(exit) +
                       " within " + std::to_string(kReadyWindowMs) + " ms";
  std::vector<std::string> tail;
  if (LogTail(service, kFailureLogLines, &tail) == 0 && !tail.empty()) {
    reason += "; log:";
    for (const std::string& line : tail) reason += " | " + line;
  }
  syslog(LOG_ERR, "%s", reason.c_str());
}

// The start and stop steps; the caller holds the service's lock.
int StartLocked(const ServiceDefinition& service, ServiceState* state) {
  if (Running(service, *state)) return 0;
  if (!service.exec.empty()) {
    SpawnRequest request;
    request.argv = ExpandedArgs(service);
    request.log_path = LogPath(service);
    request.exit_path = ExitPath(service);
    request.pid_file = PidFilePath(service);
    request.ready_window_ms = kReadyWindowMs;
    request.watcher_title = "watching " + service.id;
    ProcessId process;
    ProcessExit early;
    const int code = SpawnSupervised(request, &process, &early);
    if (code != 0) {
      if (early.pid != 0) {
        // It ran and ended at once: a failed service, not a stopped one.
        KeepingNote([&] {
          LogStartFailure(service, early);
          return 0;
        });
        state->status = 4;
        state->process = ProcessId();
        state->started_at_ms = 0;
      }
      return code;
    }
    state->process = process;
  }
  state->status = 1;
  state->started_at_ms = NowMs();
  return 0;
}

void WaitForExitRecord(const ServiceDefinition& service, pid_t pid) {
  for (int waited = 0; waited < kExitRecordWaitMs; waited += 10) {
    ProcessExit exit;
    if (ReadExitRecord(ExitPath(service), &exit) == 0 && exit.pid == pid) return;
    usleep(10000);
  }
}

void StopLocked(const ServiceDefinition& service, ServiceState* state) {
  if (!service.exec.empty() && ProcessAlive(state->process)) {
    StopProcessGroup(state->process, kStopGraceMs);
    // The watcher records the exit as soon as it has reaped the program, so
    // that a reader after the stop sees how it ended.
    WaitForExitRecord(service, state->process.pid);
  }
  state->process = ProcessId();
  state->status = 2;
  state->started_at_ms = 0;
}

}  // namespace

// With chrony as the time server, the NTP server's state is whether chrony
// serves time, not whether its unit runs: chrony runs as a client too.
bool NtpServerOnChrony(const ServiceDefinition& service, Backends* backends) {
  return service.id == "ntpd-server" && ReadBackends(backends) == 0 && backends->chrony;
}

int ServiceStatus(const ServiceDefinition& service, int* status) {
  Backends backends;
  if (NtpServerOnChrony(service, &backends)) {
    if (const int refused = RefuseWait("chrony", backends.chrony_unit)) return refused;
    return live::ChronyStatus(backends.chrony_conf, backends.chrony_unit, status);
  }
  if (!service.unit.empty()) {
    return live::UnitStatus(service.unit, status);
  }
  ServiceState state;
  const int code = ReadStateChecked(service, &state);
  if (code != 0) return code;
  if (!service.exec.empty() && state.status == 1 && !ProcessAlive(state.process)) {
    *status = 4;  // ended without being stopped
  } else {
    *status = state.status;
  }
  return 0;
}

int ServiceRunKey(const ServiceDefinition& service, int* run_key) {
  Backends backends;
  if (NtpServerOnChrony(service, &backends)) {
    if (const int refused = RefuseWait("chrony", backends.chrony_unit)) return refused;
    return live::ChronyRunKey(backends.chrony_conf, run_key);
  }
  if (!service.unit.empty()) {
    return live::UnitRunKey(service.unit, run_key);
  }
  ServiceState state;
  const int code = ReadStateChecked(service, &state);
  if (code != 0) return code;
  *run_key = state.run_key;
  return 0;
}

int StartService(const ServiceDefinition& service, bool persist) {
  if (!service.unit.empty()) return live::UnitStart(service.id, service.unit, persist);
  FileLock lock(LockPath(service));
  if (lock.status() != 0) return lock.status();
  ServiceState state;
  int code = ReadState(service, &state);
  if (code != 0) return code;
  code = StartLocked(service, &state);
  if (code == 0 && persist) state.run_key = 1;
  // A failed start is recorded too, so that the status reads as failed.
  const int written = KeepingNote([&] { return WriteState(service, state); });
  return code != 0 ? code : written;
}

int StopService(const ServiceDefinition& service, bool persist) {
  if (!service.unit.empty()) return live::UnitStop(service.id, service.unit, persist);
  FileLock lock(LockPath(service));
  if (lock.status() != 0) return lock.status();
  ServiceState state;
  const int code = ReadState(service, &state);
  if (code != 0) return code;
  StopLocked(service, &state);
  if (persist) state.run_key = 2;
  return WriteState(service, state);
}

int SetServiceRunKey(const ServiceDefinition& service, int run_key) {
  if (!service.unit.empty()) return live::UnitSetStartSetting(service.unit, run_key);
  FileLock lock(LockPath(service));
  if (lock.status() != 0) return lock.status();
  ServiceState state;
  const int code = ReadState(service, &state);
  if (code != 0) return code;
  if (state.run_key == run_key) return 0;
  state.run_key = run_key;
  return WriteState(service, state);
}

int RestartService(const ServiceDefinition& service) {
  if (!service.unit.empty()) return live::UnitRestart(service.id, service.unit);
  FileLock lock(LockPath(service));
  if (lock.status() != 0) return lock.status();
  ServiceState state;
  int code = ReadState(service, &state);
  if (code != 0) return code;
  StopLocked(service, &state);
  code = StartLocked(service, &state);
  const int64_t boot = BootMark();
  if (state.restarts_boot != boot) {
    state.restarts = 0;
    state.restarts_boot = boot;
  }
  ++state.restarts;
  const int written = KeepingNote([&] { return WriteState(service, state); });
  return code != 0 ? code : written;
}

int ServiceSupervision(const ServiceDefinition& service, Supervision* out) {
  if (!service.unit.empty()) {
    return live::UnitSupervision(service.unit, out);
  }
  ServiceState state;
  const int code = ReadState(service, &state);
  if (code != 0) return code;
  Supervision s;
  s.running = Running(service, state);
  if (s.running) {
    s.pid = service.exec.empty() ? 0 : state.process.pid;
    s.started_at_ms = state.started_at_ms;
  }
  s.restarts = state.restarts_boot == BootMark() ? state.restarts : 0;
  if (!service.exec.empty()) {
    const int exit_code = ReadExitRecord(ExitPath(service), &s.last_exit);
    if (exit_code == 0) {
      // A record of the running process itself would be stale; none is.
      s.has_last_exit = !(s.running && s.last_exit.pid == s.pid);
    } else if (exit_code != kErrNotFound) {
      return exit_code;
    }
  }
  *out = s;
  return 0;
}

int ServiceLogTail(const ServiceDefinition& service, int lines, std::vector<std::string>* out) {
  if (!service.unit.empty()) {
    if (const int refused = RefuseWait("journal", service.unit)) return refused;
    return live::UnitLogTail(service.unit, lines, out);
  }
  return LogTail(service, lines, out);
}

int ServiceLogTailTimed(const ServiceDefinition& service, int lines, std::vector<std::string>* out,
                        std::vector<int64_t>* times) {
  out->clear();
  times->clear();
  if (service.unit.empty()) {
    const int code = LogTail(service, lines, out);
    times->assign(out->size(), 0);
    return code;
  }
  if (const int refused = RefuseWait("journal", service.unit)) return refused;
  std::vector<live::JournalLine> tail;
  const int code = live::UnitLogTailTimed(service.unit, lines, &tail);
  for (live::JournalLine& line : tail) {
    out->push_back(std::move(line.text));
    times->push_back(line.time_ms);
  }
  return code;
}

int MarkSupervisorBoot() {
  return WriteKeyValues(BootPath(), {{"boot_ms", std::to_string(NowMs())}});
}

}  // namespace appliance
