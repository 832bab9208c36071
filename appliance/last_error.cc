#include "last_error.h"

#include <errno.h>
#include <string.h>

#include "qlib_core.h"

namespace appliance {
namespace {

struct LastError {
  int code = kErrNone;
  const char* file = "";
  int line = 0;
};

thread_local LastError t_last_error;

// Keeps the base name: "appliance/string_list.cc" logs as "string_list.cc".
const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void RecordError(int code, const char* file, int line) {
  t_last_error.code = code;
  t_last_error.file = BaseName(file);
  t_last_error.line = line;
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

}  // namespace appliance

extern "C" {

int QLIBCErrGet(void) { return appliance::t_last_error.code; }
const char* QLIBCErrorGetFile(void) { return appliance::t_last_error.file; }
int QLIBCErrorGetLine(void) { return appliance::t_last_error.line; }

}  // extern "C"
