#include "last_error.h"

#include <errno.h>
#include <string.h>

#include "qlib_core.h"
#include "root.h"
#include "thread_state.h"

namespace appliance {
namespace {

struct LastError {
  static constexpr size_t kShortArgument = 128;

  int code = kErrNone;
  const char* file = "";
  int line = 0;
  std::string text;
  // The file layer's latest failure in the current call, not yet recorded.
  FileNote note;
  // The library call being served: its name (a constant) and argument.
  // The text naming it is made only when a failure without a note needs it,
  // not at every call. The argument is copied, since the caller's text may
  // be gone by the time a later call records a failure without a note of
  // its own; most arguments (service ids, keys) fit the thread's fixed
  // buffer, so that every call copies them with one memcpy, and a longer
  // one goes to `long_argument`.
  const char* call_operation = nullptr;
  bool call_has_argument = false;
  bool call_argument_long = false;
  size_t call_argument_size = 0;
  char call_argument[kShortArgument];
  std::string long_argument;
};

thread_local LastError* t_last_error = nullptr;

LastError& Last() { return ThreadState(&t_last_error); }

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
    case kErrWouldWait: return "would wait";
    default: return "unknown error";
  }
}

}  // namespace

void RecordErrorText(int code, const std::string& text, const char* file, int line) {
  LastError& e = Last();
  e.code = code;
  e.file = BaseName(file);
  e.line = line;
  e.text = text;
  e.note.Clear();
}

void RecordError(int code, const char* file, int line) {
  LastError& e = Last();
  if (e.note.code == code && code != kErrNone) {
    RecordErrorText(code, e.note.Text(), file, line);
    return;
  }
  std::string text = e.call_operation != nullptr ? e.call_operation : "call";
  if (e.call_operation != nullptr && e.call_has_argument) {
    text += ' ';
    if (e.call_argument_long) {
      text += e.long_argument;
    } else {
      text.append(e.call_argument, e.call_argument_size);
    }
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
    case ETIMEDOUT:
      return kErrTimeout;
    default:
      return kErrIo;
  }
}

namespace {

// Where the part of `path` below the root begins (0 when it is not under it).
size_t RelativeStart(const std::string& path) {
  const std::string& root = RootDir();
  if (!root.empty() && path.size() > root.size() && path[root.size()] == '/' &&
      memcmp(path.data(), root.data(), root.size()) == 0) {
    return root.size() + 1;
  }
  return 0;
}

// The calling thread's note, given its parts; the text waits until read.
FileNote& Note(int code, const char* operation, const std::string& path) {
  FileNote& note = Last().note;
  note.code = code;
  note.operation = operation;
  note.path.assign(path);
  note.shown_from = RelativeStart(path);
  return note;
}

}  // namespace

std::string FileNote::Text() const {
  if (operation == nullptr) return reason;
  std::string text = operation;
  text += ' ';
  text.append(path, shown_from, std::string::npos);
  text += ": ";
  if (err != 0) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be in buffer.
    text += strerror_r(err, buffer, sizeof(buffer));
  } else {
    text += reason;
  }
  return text;
}

std::string RootRelative(const std::string& path) { return path.substr(RelativeStart(path)); }

int NoteFailure(int code, const char* operation, const std::string& path, const char* reason) {
  FileNote& note = Note(code, operation, path);
  note.err = 0;
  note.reason.assign(reason);
  return code;
}

int NoteIoFailure(const char* operation, const std::string& path, int err) {
  const int code = ErrorFromErrno(err);
  FileNote& note = Note(code, operation, path);
  note.err = err;
  note.reason.clear();
  return code;
}

std::string CurrentNote() { return Last().note.Text(); }

int CurrentNoteCode() { return Last().note.code; }

void SetNote(int code, const std::string& text) {
  FileNote& note = Last().note;
  note.Clear();
  note.code = code;
  note.reason = text;
}

const FileNote& CurrentFileNote() { return Last().note; }

void SetNote(const FileNote& note) { Last().note = note; }

void BeginCall(const char* operation, const char* argument) {
  LastError& e = Last();
  e.note.Clear();
  e.call_operation = operation;
  e.call_has_argument = argument != nullptr;
  if (argument == nullptr) return;
  const size_t size = strlen(argument);
  e.call_argument_long = size >= LastError::kShortArgument;
  if (e.call_argument_long) {
    e.long_argument.assign(argument, size);
  } else {
    memcpy(e.call_argument, argument, size);
    e.call_argument_size = size;
  }
}

}  // namespace appliance

extern "C" {

int QLIBCErrGet(void) { return appliance::Last().code; }
const char* QLIBCErrorGetFile(void) { return appliance::Last().file; }
int QLIBCErrorGetLine(void) { return appliance::Last().line; }
const char* QLIBErrText(void) { return appliance::Last().text.c_str(); }

}  // extern "C"
