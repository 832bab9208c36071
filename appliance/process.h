// Running a service program: started without a shell in a process group of
// its own, detached from the caller (so any process may later stop it), with
// its output appended to a log file; liveness checked through /proc so that
// a reused process id is not mistaken for the service.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace appliance {

struct ProcessId {
  pid_t pid = 0;
  uint64_t start_time = 0;  // the kernel's start time of the process, in clock ticks
};

// Starts `argv` (argv[0] looked up on PATH) with stdin from /dev/null and
// stdout and stderr appended to `log_path`. 0 and the new process, or an
// error code (kErrExec when the program could not be run).
int SpawnDetached(const std::vector<std::string>& argv, const std::string& log_path,
                  ProcessId* started);

// True while the process exists, is not a zombie and is the one started.
bool ProcessAlive(const ProcessId& process);

// Ends the process group led by `process`: SIGTERM, then SIGKILL once
// `grace_ms` have passed without the leader ending. Returns once the leader
// is gone.
void StopProcessGroup(const ProcessId& process, int grace_ms);

}  // namespace appliance
