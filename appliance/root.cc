#include "root.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace appliance {
namespace {

constexpr char kVariable[] = "QIRO_ROOT=";

// Where this thread last found the variable, and the root it named: every
// path of every call is resolved under the root, and a scan of the whole
// environment per path is measurable. The entry is used again while it is
// the same entry of the same environment with the same text, which setenv,
// unsetenv and putenv all change.
struct SeenRoot {
  char** environment = nullptr;
  size_t index = 0;
  const char* entry = nullptr;
  std::string text;  // the entry's text when it was read
  std::string dir;
};

bool StillSeen(const SeenRoot& seen) {
  if (seen.environment == nullptr || seen.environment != environ) return false;
  for (size_t i = 0; i < seen.index; ++i) {
    if (environ[i] == nullptr) return false;
  }
  return environ[seen.index] == seen.entry && seen.text == seen.entry;
}

// Requests under way on this thread, and whether the root has been checked
// since the outermost began: within a request it is checked once.
thread_local int t_pin_depth = 0;
thread_local bool t_pin_checked = false;

}  // namespace

void PinRootDir() {
  if (t_pin_depth++ == 0) t_pin_checked = false;
}

void UnpinRootDir() {
  if (t_pin_depth > 0 && --t_pin_depth == 0) t_pin_checked = false;
}

const std::string& RootDir() {
  thread_local SeenRoot t_seen;
  if (t_pin_checked) return t_seen.dir;
  t_pin_checked = t_pin_depth > 0;
  if (!StillSeen(t_seen)) {
    t_seen = SeenRoot();
    const char* value = nullptr;
    if (environ != nullptr) {
      for (size_t i = 0; environ[i] != nullptr; ++i) {
        if (strncmp(environ[i], kVariable, sizeof(kVariable) - 1) == 0) {
          t_seen.environment = environ;
          t_seen.index = i;
          t_seen.entry = environ[i];
          t_seen.text = environ[i];
          value = environ[i] + sizeof(kVariable) - 1;
          break;
        }
      }
    }
    t_seen.dir = (value != nullptr && value[0] != '\0') ? value : "/";
    while (!t_seen.dir.empty() && t_seen.dir.back() == '/') t_seen.dir.pop_back();
  }
  return t_seen.dir;
}

std::string UnderRoot(const std::string& system_path) {
  const std::string& root = RootDir();
  std::string path;
  path.reserve(root.size() + 1 + system_path.size());
  path += root;
  if (system_path.empty() || system_path[0] != '/') path += '/';
  path += system_path;
  return path;
}

}  // namespace appliance
