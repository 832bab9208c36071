// Running a service program under a watcher. The program is started without
// a shell in a process group of its own, detached from the caller (so any
// process may later stop it), with its output appended to a log file. A
// small watcher process, its parent, waits for it and writes how it ended
// to an exit record, so the way a daemon ended is known to every process
// that shares the root. Liveness is checked through /proc so that a reused
// process id is not mistaken for the service. Safe from several threads.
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

// How a program ended.
struct ProcessExit {
  pid_t pid = 0;
  int64_t time_ms = 0;  // wall clock, milliseconds since the epoch
  int status = -1;      // exit status, -1 when ended by a signal
  int signal = 0;       // the ending signal, 0 when it exited
};

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::string log_path;           // stdout and stderr are appended here
  std::string exit_path;          // the watcher writes the exit record here
  // The program shows it is up by writing its process id (or that of a
  // process in its group) to this file, or by listening on a TCP socket.
  std::string pid_file;
  int ready_window_ms = 1000;
  // What the watcher is shown as in ps, after the caller's program name:
  // "watching rsyncd" makes "qiro-webapi: watching rsyncd". Empty: the
  // watcher keeps the caller's command line.
  std::string watcher_title;
};

// Starts the program and watches it until it shows it is up or the
// readiness window has passed. 0 and the running process; kErrExec when
// the program could not be run, or when it ended within the window (then
// `*early` tells how); another error code when the start could not be tried.
int SpawnSupervised(const SpawnRequest& request, ProcessId* started, ProcessExit* early);

// 0 and the exit record at `path`, or an error code (kErrNotFound when
// none was written).
int ReadExitRecord(const std::string& path, ProcessExit* exit);

// True while the process exists, is not a zombie and is the one started.
bool ProcessAlive(const ProcessId& process);

// Ends the process group led by `process`: SIGTERM, then SIGKILL once
// `grace_ms` have passed without the leader ending. Returns once the leader
// is gone.
void StopProcessGroup(const ProcessId& process, int grace_ms);

// "exited with status 1", "killed by SIGKILL".
std::string DescribeExit(const ProcessExit& exit);

// The signal's name ("SIGKILL"), or "signal N" for one without a name here.
std::string SignalName(int signal);

// Milliseconds since the epoch, by the wall clock.
int64_t NowMs();

}  // namespace appliance
