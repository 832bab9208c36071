#include "root.h"

#include <stdlib.h>

namespace appliance {

std::string RootDir() {
  const char* root = getenv("QIRO_ROOT");
  std::string dir = (root != nullptr && root[0] != '\0') ? root : "/";
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string UnderRoot(const std::string& system_path) {
  if (!system_path.empty() && system_path[0] == '/') return RootDir() + system_path;
  return RootDir() + "/" + system_path;
}

}  // namespace appliance
