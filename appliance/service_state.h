// The live state of the services under var/: recorded status and start
// setting, and the process of a service that has a program. Shared by every
// process that uses the same root. Actions on one service hold its lock
// under var/lock/, so they never interleave, from any process.
#pragma once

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
// 0 or an error code.
int StartService(const ServiceDefinition& service, bool persist);
int StopService(const ServiceDefinition& service, bool persist);
int RestartService(const ServiceDefinition& service);

// How long a stop waits after SIGTERM before SIGKILL.
constexpr int kStopGraceMs = 5000;

}  // namespace appliance
