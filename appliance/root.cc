#include "root.h"

#include <stdlib.h>

namespace appliance {

std::string RootDir() {
  const char* root = getenv("QIRO_ROOT");
  // The trimmed form of the last value seen on this thread, reused while the
  // variable holds the same text.
  thread_local std::string t_seen = std::string(1, '\0');  // never a variable's value
  thread_local std::string t_dir;
  const char* value = (root != nullptr && root[0] != '\0') ? root : "/";
  if (t_seen != value) {
    t_seen = value;
    t_dir = value;
    while (!t_dir.empty() && t_dir.back() == '/') t_dir.pop_back();
  }
  return t_dir;
}

std::string UnderRoot(const std::string& system_path) {
  if (!system_path.empty() && system_path[0] == '/') return RootDir() + system_path;
  return RootDir() + "/" + system_path;
}

}  // namespace appliance
