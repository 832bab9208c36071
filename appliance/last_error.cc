#include "last_error.h"

#include <errno.h>
#include <string.h>

#include "qlib_core.h"
#include "root.h"

namespace appliance {
namespace {

struct LastError {
  int code = kErrNone;
  const char* file = "";
  int line = 0;
  std::string text;
  // The file layer's latest failure in the current call, not yet recorded.
  int note_code = kErrNone;
  std::string note;
  // The library call being served: its name (a constant) and argument.
  // The text naming it is made only when a failure without a note needs it,
  // not at every call.
  const char* call_operation = nullptr;
  bool call_has_argument = false;
  std::string call_argument;
};

thread_local LastError t_last_error;

// Keeps the base name: "appliance/string_list.cc" logs as "string_list.cc".
const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

const char* CodeReason(int code) {
  switch (code) {
    case kErrNotFound: return "not found";
    case kErrIo: return "input/output error";
    case kErrFault: return "made to fail by the faults file";
    case kErrBadArgument: return "invalid argument";
    case kErrMalformed: return "malformed file";
    case kErrTooLong: return "value does not fit the buffer";
    case kErrNoMemory: return "out of memory";
    case kErrAccess: return "permission denied";
    case kErrNoSpace: return "no space left on device";
    case kErrExec: return "program could not be started";
    case kErrTimeout: return "timed out";
    case kErrService: return "a system service refused or failed";
    default: return "unknown error";
  }
}

}  // namespace

void RecordErrorText(int code, const std::string& text, const char* file, int line) {
  LastError& e = t_last_error;
  e.code = code;
  e.file = BaseName(file);
  e.line = line;
  e.text = text;
  e.note_code = kErrNone;
  e.note.clear();
}

void RecordError(int code, const char* file, int line) {
  LastError& e = t_last_error;
  if (e.note_code == code && code != kErrNone) {
    const std::string note = e.note;
    RecordErrorText(code, note, file, line);
    return;
  }
  std::string text = e.call_operation != nullptr ? e.call_operation : "call";
  if (e.call_operation != nullptr && e.call_has_argument) {
    text += ' ';
    text += e.call_argument;
  }
  text += ": ";
  text += CodeReason(code);
  RecordErrorText(code, text, file, line);
}

int ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrAccess;
    case ENOSPC:
    case EDQUOT:
      return kErrNoSpace;
    case ENOMEM:
      return kErrNoMemory;
    default:
      return kErrIo;
  }
}

std::string RootRelative(const std::string& path) {
  const std::string& root = RootDir();
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

int NoteFailure(int code, const char* operation, const std::string& path, const char* reason) {
  LastError& e = t_last_error;
  e.note_code = code;
  e.note = std::string(operation) + " " + RootRelative(path) + ": " + reason;
  return code;
}

int NoteIoFailure(const char* operation, const std::string& path, int err) {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not be in buffer.
  const char* reason = strerror_r(err, buffer, sizeof(buffer));
  return NoteFailure(ErrorFromErrno(err), operation, path, reason);
}

std::string CurrentNote() { return t_last_error.note; }

int CurrentNoteCode() { return t_last_error.note_code; }

void SetNote(int code, const std::string& text) {
  t_last_error.note_code = code;
  t_last_error.note = text;
}

void BeginCall(const char* operation, const char* argument) {
  LastError& e = t_last_error;
  e.note_code = kErrNone;
  e.note.clear();
  e.call_operation = operation;
  e.call_has_argument = argument != nullptr;
  // Copied, since the caller's text may be gone by the time a failure is
  // recorded; the buffer is the thread's own and is reused.
  if (argument != nullptr) e.call_argument.assign(argument);
}

}  // namespace appliance

extern "C" {

int QLIBCErrGet(void) { return appliance::t_last_error.code; }
const char* QLIBCErrorGetFile(void) { return appliance::t_last_error.file; }
int QLIBCErrorGetLine(void) { return appliance::t_last_error.line; }
const char* QLIBErrText(void) { return appliance::t_last_error.text.c_str(); }

}  // extern "C"
