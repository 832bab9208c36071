#include "install_paths.h"

#include <limits.h>
#include <unistd.h>

namespace host {

std::string InstallPrefix() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  exe[n] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));  // .../bin
  return dir.substr(0, dir.rfind('/'));
}

std::string DataDir() { return InstallPrefix() + "/share/qiro-webapi"; }

std::string DefaultOpenApiFile() { return DataDir() + "/openapi.json"; }

}  // namespace host
