// What the host tells the system libraries about the request it is answering
// on the calling thread, and the little it asks them about the appliance.
//
// A request scope carries the language the user asked for, which the
// libraries' localised texts follow (QiroCgiInit, StringBundle), and marks
// that a request is being answered: the system's files are then taken as a
// snapshot, so that changes other processes make are taken in once, when the
// outermost scope opens. The host opens a scope around every module call.
// Scopes are per thread, so concurrent requests do not mix; they nest, and a
// scope is closed on the thread that opened it.
//
// Every function is safe to call from several threads at once.
#pragma once

#include <stddef.h>

#include <string>

#include "qiro_export.h"

extern "C" {

// Opens a request scope on the calling thread with the `length` bytes at
// `lang` as the requested language (length 0 for none: the appliance's own
// language is used). Returns the scope's handle for QiroRequestEnd, a
// positive number, or 0 when no scope could be opened (out of memory).
QIRO_PLATFORM_API int QiroRequestBegin(const char* lang, size_t length);

// Closes the calling thread's scope `handle`, and any scope opened inside it
// and still open, restoring the language that held before it. A handle that
// is not open on this thread (0 among them) is ignored.
QIRO_PLATFORM_API void QiroRequestEnd(int handle);

// The appliance root, the folder under which the system's absolute paths
// lie: "" for "/", else a path without a trailing slash. Writes it with a
// terminating NUL into `buffer` when it fits in `size` bytes and returns its
// length (as snprintf does: a result of `size` or more means it did not fit).
QIRO_PLATFORM_API size_t QiroSystemRoot(char* buffer, size_t size);

// 1 when the web UI holds module texts for the language whose code is the
// `length` bytes at `lang`, else 0 (also for what is not a language code).
QIRO_PLATFORM_API int QiroUiHasTexts(const char* lang, size_t length);

// The calling thread's no-wait mode, for a host that tries a call where it
// must never wait (an I/O thread serving many connections): while it is on,
// whatever the system libraries would wait for (a lock another holder
// keeps, a file read the libraries' cache cannot spare, a system daemon)
// fails at once instead, and the mode remembers that something did. An
// attempt in which something failed so must be thrown away, answer and all,
// and the call made again where waiting is fine; nothing of it is kept by
// the libraries. QiroNoWaitBegin turns it on with nothing refused yet.
QIRO_PLATFORM_API void QiroNoWaitBegin(void);
// 1 when something refused since QiroNoWaitBegin, else 0.
QIRO_PLATFORM_API int QiroNoWaitRefused(void);
// Turns it off; returns what QiroNoWaitRefused would have.
QIRO_PLATFORM_API int QiroNoWaitEnd(void);

}  // extern "C"

// The calling thread's no-wait mode for the lifetime of the object.
class QiroNoWaitScope {
 public:
  QiroNoWaitScope() { QiroNoWaitBegin(); }
  ~QiroNoWaitScope() { QiroNoWaitEnd(); }
  QiroNoWaitScope(const QiroNoWaitScope&) = delete;
  QiroNoWaitScope& operator=(const QiroNoWaitScope&) = delete;
  // Whether something would have waited since the scope opened.
  bool Refused() const { return QiroNoWaitRefused() != 0; }
};

// A request scope held for the lifetime of the object.
class QiroRequestScope {
 public:
  explicit QiroRequestScope(const std::string& lang)
      : handle_(QiroRequestBegin(lang.data(), lang.size())) {}
  ~QiroRequestScope() { QiroRequestEnd(handle_); }
  QiroRequestScope(const QiroRequestScope&) = delete;
  QiroRequestScope& operator=(const QiroRequestScope&) = delete;

 private:
  int handle_;
};
