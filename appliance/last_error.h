// The last-error information of the system libraries: code, source file,
// line and a text "operation path: reason" of the latest failure on the
// calling thread. Every failing operation of the stand-in records one.
//
// How the text is made: the file layer notes each failed system call with
// its operation, path and errno (NoteIoFailure); a later RecordError with the
// same code on the same thread takes that note as its text. Without a note,
// the text names the library call being served (set by BeginCall, which every
// fault check does on entry) and the code's reason. All state is per thread.
#pragma once

#include <stddef.h>

#include <string>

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
  kErrService = 0x000C,     // a system service (firewalld, chrony, systemd) refused or failed
  kErrWouldWait = 0x000D,   // refused in no-wait mode (no_wait.h): the call would have waited
};

void RecordError(int code, const char* file, int line);

// Records `code` with an explicit text (the caller's own "operation path:
// reason").
void RecordErrorText(int code, const std::string& text, const char* file, int line);

// The one place where errno becomes an error code.
int ErrorFromErrno(int err);

// Notes that `operation` ("read", "rename", ...) on `path` failed with `err`
// and returns ErrorFromErrno(err); the path is shown relative to the root.
int NoteIoFailure(const char* operation, const std::string& path, int err);

// Notes a failure of the file layer that has no errno (a file of the wrong
// type, a malformed file) and returns `code`.
int NoteFailure(int code, const char* operation, const std::string& path, const char* reason);

// A note of the file layer, kept as its parts: most notes (a missing state
// file, a missing faults file) are never shown, so the text, with its
// strerror and its root-relative path, is made only when it is read.
// Copying one into a note that held another reuses its buffers.
struct FileNote {
  int code = kErrNone;          // kErrNone: no note
  const char* operation = nullptr;  // a constant; null: `reason` is the whole text
  std::string path;             // as given; shown from `shown_from` on
  size_t shown_from = 0;
  int err = 0;                  // errno, or 0 when `reason` says why
  std::string reason;

  std::string Text() const;
  void Clear() {
    code = kErrNone;
    operation = nullptr;
    path.clear();
    shown_from = 0;
    err = 0;
    reason.clear();
  }
};

// The note of the file layer's latest failure in the current call ("" when
// none), and a way to repeat a note (the cache repeats a cached failure's).
std::string CurrentNote();
int CurrentNoteCode();  // kErrNone when there is no note
void SetNote(int code, const std::string& text);
// The same as parts, for a caller that keeps notes to repeat them.
const FileNote& CurrentFileNote();
void SetNote(const FileNote& note);

// Marks the start of library call `operation` (a constant that lives as long
// as the library) about `argument` (may be null) on this thread: forgets
// notes of earlier calls and names the call in texts of failures without a
// note.
void BeginCall(const char* operation, const char* argument);

// `path` relative to the appliance root when it lies under it.
std::string RootRelative(const std::string& path);

}  // namespace appliance

#define APPLIANCE_ERROR(code) ::appliance::RecordError((code), __FILE__, __LINE__)
