// The live state of the services under var/: recorded status and start
// setting, the process of a service that has a program, and its
// supervision record (when it started, how often it was restarted, how it
// last ended). Shared by every process that uses the same root. Actions on
// one service hold its lock under var/lock/, so they never interleave, from
// any process; the lock is taken before any state file is read or written.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "process.h"
#include "registry.h"

namespace appliance {

// The live status code (1 running, 2 stopped, 4 error, or the registry's
// recorded value). 0 or an error code.
int ServiceStatus(const ServiceDefinition& service, int* status);

// The start setting. 0 or an error code.
int ServiceRunKey(const ServiceDefinition& service, int* run_key);

// Start, stop and restart, as the service library's operations describe.
// `persist` makes the start setting follow (1 after start, 2 after stop).
// A program that ends within the readiness window fails the start
// (kErrExec): the service then reads as failed (status 4), and the reason
// with the last lines of its log goes to the system log. 0 or an error code.
int StartService(const ServiceDefinition& service, bool persist);
int StopService(const ServiceDefinition& service, bool persist);
int RestartService(const ServiceDefinition& service);

// Records the start setting alone (1 or 2); the process is left as it is.
// 0 or an error code.
int SetServiceRunKey(const ServiceDefinition& service, int run_key);

struct Supervision {
  bool running = false;
  pid_t pid = 0;             // 0 when not running or the service has no program
  int64_t started_at_ms = 0; // 0 when not running or not known
  int restarts = 0;          // restarts since the supervisor's boot mark
  bool has_last_exit = false;
  ProcessExit last_exit;
  std::string result;        // systemd's Result of a unit ("exit-code", ...); "" when none
  // The start conditions that stopped a unit's last start, as its unit file
  // writes them, space-separated; "" when none did.
  std::string condition;
};

// 0 and the supervision record, or an error code.
int ServiceSupervision(const ServiceDefinition& service, Supervision* out);

// 0 and the last `lines` lines of the service's log, oldest first (none for
// a service without a log), or an error code.
int ServiceLogTail(const ServiceDefinition& service, int lines, std::vector<std::string>* out);
// The same with when each line was logged (ms since the epoch, 0 when not
// known: a log file's lines carry no time), in `times`, beside `out`.
int ServiceLogTailTimed(const ServiceDefinition& service, int lines, std::vector<std::string>* out,
                        std::vector<int64_t>* times);

// Restarts are counted from this moment on: the server marks its start.
// 0 or an error code.
int MarkSupervisorBoot();

// How long a stop waits after SIGTERM before SIGKILL.
constexpr int kStopGraceMs = 5000;
// How long a start watches a program that has not yet shown it is up.
constexpr int kReadyWindowMs = 1000;
// At most this much of a log's end is read for its tail.
constexpr size_t kLogTailBytes = 1 << 20;

}  // namespace appliance
