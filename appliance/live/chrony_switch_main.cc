// qiro-chrony-switch REQUEST CHRONY_CONF LOCK: writes the lines of REQUEST
// into the package's two chrony files beside CHRONY_CONF
// (conf.d/qiro-webapi.conf, sources.d/qiro-webapi.sources), under LOCK. Run
// as root by qiro-webapi-chrony.service on behalf of the unprivileged
// server, which may write REQUEST but nothing that chronyd reads: every line
// must be an `allow`/`deny` line of a subnet or a `server`/`pool` line of a
// name (live/chrony.h), or nothing is written. REQUEST is read without
// following a link and only when it is a small regular file; its text is
// never echoed, so that the helper cannot be made to show a file its
// caller could not read. Exit status 0 when written, 1 when the request is
// refused or a file cannot be written, 2 for a bad command line.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_io.h"
#include "last_error.h"
#include "live/chrony.h"
#include "qlib_core.h"

namespace {

constexpr off_t kMaxRequestBytes = 64 * 1024;

// Reads the request into `text`; false with the reason in `why`.
bool ReadRequest(const char* path, std::string* text, std::string* why) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxRequestBytes;
  if (!ok) *why = "not a regular file of at most 64 KiB";
  while (ok) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxRequestBytes)) {
      *why = "longer than 64 KiB";
      ok = false;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || argv[2][0] != '/' || argv[3][0] != '/') {
    fprintf(stderr, "usage: qiro-chrony-switch REQUEST /CHRONY_CONF /LOCK\n");
    return 2;
  }
  std::string text, why;
  if (!ReadRequest(argv[1], &text, &why)) {
    fprintf(stderr, "qiro-chrony-switch: %s: %s\n", argv[1], why.c_str());
    return 1;
  }
  appliance::live::ChronyLines lines;
  if (appliance::live::ParseChronyLines(text, &lines) != 0) {
    fprintf(stderr, "qiro-chrony-switch: %s: %s\n", argv[1], QLIBErrText());
    return 1;
  }
  appliance::FileLock lock(argv[3]);
  if (lock.status() != 0) {
    fprintf(stderr, "qiro-chrony-switch: %s\n", QLIBErrText());
    return 1;
  }
  if (appliance::live::PutChronyLines(argv[2], lines) != 0) {
    fprintf(stderr, "qiro-chrony-switch: %s\n", QLIBErrText());
    return 1;
  }
  printf("qiro-chrony-switch: %zu allow/deny and %zu server/pool lines written\n",
         lines.conf.size(), lines.sources.size());
  return 0;
}
