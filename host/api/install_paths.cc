/*
 * Finds the installation from the /proc/self/exe link, so the result does not depend on how the
 * program was started. The data folder and the OpenAPI file hang from the prefix, while the name
 * shown to a user comes from a search of PATH, then of the working folder. Nothing is cached: the
 * link is read at each call.
 */
#include "install_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

std::string InstallPrefix() {
  char exe[PATH_MAX];
  // readlink does not end its result with a NUL, so one byte is left free for it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  exe[n] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));  // .../bin
  // /usr/bin/qiro-webapi gives /usr, and /bin/qiro-webapi gives "".
  return dir.substr(0, dir.rfind('/'));
}

namespace {

std::string RunningProgram() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  return exe;
}

// Compares device and inode, so a symbolic link on PATH counts as the program it leads to.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string ProgramAsRun() {
  const std::string exe = RunningProgram();
  if (exe.empty()) return "qiro-webapi";
  const std::string name = exe.substr(exe.rfind('/') + 1);
  const char* path = getenv("PATH");
  for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
    const std::string::size_type colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    // The first program of that name on PATH is the one the name runs.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      if (SameFile(candidate, exe)) return name;
      // Another program of this name comes first, so the bare name would run that one.
      break;
    }
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) != nullptr && std::string(cwd) != "/") {
    // The closing slash keeps /srv/app from matching /srv/app2/bin.
    const std::string here = std::string(cwd) + "/";
    if (exe.compare(0, here.size(), here) == 0) return exe.substr(here.size());
  }
  return exe;
}

std::string DataDir() { return InstallPrefix() + "/share/qiro-webapi"; }

std::string DefaultOpenApiFile() { return DataDir() + "/openapi.json"; }

}  // namespace host
