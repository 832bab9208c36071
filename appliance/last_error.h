// The last-error information of the system libraries: code, source file and
// line of the latest failure on the calling thread. Every failing operation
// of the stand-in records one.
#pragma once

namespace appliance {

enum ErrorCode {
  kErrNone = 0x0000,
  kErrNotFound = 0x0001,    // no such service, key file or definition
  kErrIo = 0x0002,          // a file could not be read or written
  kErrFault = 0x0003,       // made to fail by the root's fault file
  kErrBadArgument = 0x0004, // a null pointer, a bad size, a refused value or key
  kErrMalformed = 0x0005,   // a file of the root does not have its format
  kErrTooLong = 0x0006,     // a value does not fit the caller's buffer
  kErrNoMemory = 0x0007,
  kErrAccess = 0x0008,
  kErrNoSpace = 0x0009,
  kErrExec = 0x000A,        // a service program could not be started
  kErrTimeout = 0x000B,
};

void RecordError(int code, const char* file, int line);

// The one place where errno becomes an error code.
int ErrorFromErrno(int err);

}  // namespace appliance

#define APPLIANCE_ERROR(code) ::appliance::RecordError((code), __FILE__, __LINE__)
