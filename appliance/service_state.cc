#include "service_state.h"

#include <stdlib.h>

#include "file_io.h"
#include "key_value_file.h"
#include "last_error.h"
#include "root.h"

namespace appliance {
namespace {

struct ServiceState {
  int status = 2;
  int run_key = 2;
  ProcessId process;
};

// Paths are built only from identifiers that the registry holds and that
// ValidServiceId accepted when it was loaded.
std::string StatePath(const ServiceDefinition& service) {
  return UnderRoot("/var/services/" + service.id + ".state");
}

std::string LockPath(const ServiceDefinition& service) {
  return UnderRoot("/var/lock/" + service.id + ".lock");
}

std::string LogPath(const ServiceDefinition& service) {
  return UnderRoot("/var/log/services/" + service.id + ".log");
}

int ReadInt(const std::string& path, const char* key, long long fallback, long long* out) {
  std::string text;
  bool found = false;
  const int code = ReadKeyValue(path, key, &text, &found);
  if (code != 0) return code;
  *out = found ? strtoll(text.c_str(), nullptr, 10) : fallback;
  return 0;
}

int ReadState(const ServiceDefinition& service, ServiceState* state) {
  const std::string path = StatePath(service);
  long long status = 0, run_key = 0, pid = 0, start_time = 0;
  int code = ReadInt(path, "status", service.exec.empty() ? service.status : 2, &status);
  if (code == 0) code = ReadInt(path, "run_key", service.run_key, &run_key);
  if (code == 0) code = ReadInt(path, "pid", 0, &pid);
  if (code == 0) code = ReadInt(path, "start_time", 0, &start_time);
  if (code != 0) return code;
  state->status = static_cast<int>(status);
  state->run_key = static_cast<int>(run_key);
  state->process.pid = static_cast<pid_t>(pid);
  state->process.start_time = static_cast<uint64_t>(start_time);
  return 0;
}

int WriteState(const ServiceDefinition& service, const ServiceState& state) {
  return WriteKeyValues(StatePath(service),
                        {{"status", std::to_string(state.status)},
                         {"run_key", std::to_string(state.run_key)},
                         {"pid", std::to_string(state.process.pid)},
                         {"start_time", std::to_string(state.process.start_time)}});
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

// The start and stop steps; the caller holds the service's lock.
int StartLocked(const ServiceDefinition& service, ServiceState* state) {
  if (Running(service, *state)) return 0;
  if (!service.exec.empty()) {
    ProcessId process;
    const int code = SpawnDetached(ExpandedArgs(service), LogPath(service), &process);
    if (code != 0) return code;
    state->process = process;
  }
  state->status = 1;
  return 0;
}

void StopLocked(const ServiceDefinition& service, ServiceState* state) {
  if (!service.exec.empty()) StopProcessGroup(state->process, kStopGraceMs);
  state->process = ProcessId();
  state->status = 2;
}

}  // namespace

int ServiceStatus(const ServiceDefinition& service, int* status) {
  ServiceState state;
  const int code = ReadState(service, &state);
  if (code != 0) return code;
  if (!service.exec.empty() && state.status == 1 && !ProcessAlive(state.process)) {
    *status = 4;  // ended without being stopped
  } else {
    *status = state.status;
  }
  return 0;
}

int ServiceRunKey(const ServiceDefinition& service, int* run_key) {
  ServiceState state;
  const int code = ReadState(service, &state);
  if (code != 0) return code;
  *run_key = state.run_key;
  return 0;
}

int StartService(const ServiceDefinition& service, bool persist) {
  FileLock lock(LockPath(service));
  if (lock.status() != 0) return lock.status();
  ServiceState state;
  int code = ReadState(service, &state);
  if (code == 0) code = StartLocked(service, &state);
  if (code != 0) return code;
  if (persist) state.run_key = 1;
  return WriteState(service, state);
}

int StopService(const ServiceDefinition& service, bool persist) {
  FileLock lock(LockPath(service));
  if (lock.status() != 0) return lock.status();
  ServiceState state;
  const int code = ReadState(service, &state);
  if (code != 0) return code;
  StopLocked(service, &state);
  if (persist) state.run_key = 2;
  return WriteState(service, state);
}

int RestartService(const ServiceDefinition& service) {
  FileLock lock(LockPath(service));
  if (lock.status() != 0) return lock.status();
  ServiceState state;
  int code = ReadState(service, &state);
  if (code != 0) return code;
  StopLocked(service, &state);
  code = StartLocked(service, &state);
  const int written = WriteState(service, state);
  return code != 0 ? code : written;
}

}  // namespace appliance
