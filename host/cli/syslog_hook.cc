// The program's syslog and its kin: a module's calls resolve here (the
// program exports these names), and each line is offered to the thread's
// capture (observe/module_log.h) before it goes on to the C library. The
// _chk forms are what callers built with _FORTIFY_SOURCE call.

// The C library's fortified inline syslog would clash with the definitions here.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <stdarg.h>
#include <syslog.h>

#include "module_log.h"

namespace {

using VsyslogFn = void (*)(int, const char*, va_list);
using VsyslogChkFn = void (*)(int, int, const char*, va_list);

// The C library's own, found past this program's definitions.
VsyslogFn RealVsyslog() {
  static const VsyslogFn real = reinterpret_cast<VsyslogFn>(dlsym(RTLD_NEXT, "vsyslog"));
  return real;
}

VsyslogChkFn RealVsyslogChk() {
  static const VsyslogChkFn real =
      reinterpret_cast<VsyslogChkFn>(dlsym(RTLD_NEXT, "__vsyslog_chk"));
  return real;
}

}  // namespace

extern "C" {

void vsyslog(int priority, const char* format, va_list args) {
  if (QiroHostTakeModuleLine(priority, format, args)) return;
  if (const VsyslogFn real = RealVsyslog()) real(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
  if (QiroHostTakeModuleLine(priority, format, args)) return;
  if (const VsyslogChkFn real = RealVsyslogChk()) {
    real(priority, flag, format, args);
  } else if (const VsyslogFn plain = RealVsyslog()) {
    plain(priority, format, args);
  }
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  __vsyslog_chk(priority, flag, format, args);
  va_end(args);
}

}  // extern "C"
