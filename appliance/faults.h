// Fault injection from the root's `faults` file: one rule a line,
// "OPERATION" (every call fails) or "OPERATION ARGUMENT" (only the calls
// about ARGUMENT), "#" starting a comment. The file is read afresh whenever
// it changes. Safe from several threads.
#pragma once

namespace appliance {

// True when a rule makes this call of `operation` fail; the last-error
// information then names the fault and the caller's file and line.
// `argument` is null for operations that take no argument.
bool FaultHit(const char* operation, const char* argument, const char* file, int line);

}  // namespace appliance

#define APPLIANCE_FAULT(operation, argument) \
  ::appliance::FaultHit((operation), (argument), __FILE__, __LINE__)
