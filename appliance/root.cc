#include "root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "thread_state.h"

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
  char** const environment = environ;
  if (seen.environment == nullptr || seen.environment != environment) return false;
  // The entries before it must all be there for the entry to be read (an
  // unsetenv moves the later ones down); each is read only once the one
  // before it is known to be there, four a step (this runs every request,
  // and a step of one cost about 90 instructions more of a Conf get's 5,000).
  size_t i = 0;
  for (; i + 4 <= seen.index; i += 4) {
    if (environment[i] == nullptr || environment[i + 1] == nullptr ||
        environment[i + 2] == nullptr || environment[i + 3] == nullptr) {
      return false;
    }
  }
  for (; i < seen.index; ++i) {
    if (environment[i] == nullptr) return false;
  }
  return environment[seen.index] == seen.entry && strcmp(seen.text.c_str(), seen.entry) == 0;
}

// Whether `path` begins with `root` and a slash after it.
bool Under(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path[root.size()] == '/' &&
         memcmp(path.data(), root.data(), root.size()) == 0;
}


// The root folder this thread holds open, and which folder it is. The
// folder is told by its device and inode: while the descriptor is held the
// inode cannot be freed, so no other folder can come to have its number.
struct HeldRoot {
  int fd = -1;
  std::string dir;  // RootDir() when it was opened
  dev_t device = 0;
  ino_t inode = 0;
  bool checked = false;  // in the current request
  // The folder's stamp at the current request's check, and when it began.
  FileStamp stamp;
  int64_t checked_at = 0;

  HeldRoot() = default;
  HeldRoot(const HeldRoot&) = delete;
  HeldRoot& operator=(const HeldRoot&) = delete;
  ~HeldRoot() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The calling thread's root: where it found it, the folder it holds, and
// the requests under way, with whether the root has been checked since the
// outermost began (within a request it is checked once).
struct RootState {
  SeenRoot seen;
  HeldRoot held;
  int pin_depth = 0;
  bool pin_checked = false;
};

thread_local RootState* t_root = nullptr;

RootState& TheRoot() { return ThreadState(&t_root); }

}  // namespace

void PinRootDir() {
  RootState& state = TheRoot();
  if (state.pin_depth++ == 0) {
    state.pin_checked = false;
    state.held.checked = false;
  }
}

void UnpinRootDir() {
  RootState& state = TheRoot();
  if (state.pin_depth > 0 && --state.pin_depth == 0) {
    state.pin_checked = false;
    state.held.checked = false;
  }
}

int RootDirFd() {
  RootState& state = TheRoot();
  if (state.pin_depth == 0) return -1;
  HeldRoot& held = state.held;
  if (held.checked) return held.fd;
  held.checked = true;
  const std::string& root = RootDir();
  const char* dir = root.empty() ? "/" : root.c_str();
  held.checked_at = StampClockNs();
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    held.Close();
    return -1;
  }
  if (held.fd >= 0 && held.dir == root && held.device == st.st_dev && held.inode == st.st_ino) {
    held.stamp = StampOf(st);
    return held.fd;
  }
  held.Close();
  held.fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The folder opened is the one the walks start from, whatever the path
  // led to at the stat.
  if (held.fd >= 0 && fstat(held.fd, &st) != 0) held.Close();
  if (held.fd < 0) return -1;
  held.dir = root;
  held.device = st.st_dev;
  held.inode = st.st_ino;
  held.stamp = StampOf(st);
  return held.fd;
}

bool RootFolderStamp(FileStamp* stamp, int64_t* checked_at_ns) {
  if (RootDirFd() < 0) return false;
  const HeldRoot& held = TheRoot().held;
  *stamp = held.stamp;
  *checked_at_ns = held.checked_at;
  return true;
}

const char* BelowRoot(const std::string& path) {
  const std::string& root = RootDir();
  return Under(path, root) ? path.c_str() + root.size() + 1 : nullptr;
}

const std::string& RootDir() {
  RootState& state = TheRoot();
  SeenRoot& seen = state.seen;
  if (state.pin_checked) return seen.dir;
  state.pin_checked = state.pin_depth > 0;
  if (!StillSeen(seen)) {
    seen = SeenRoot();
    const char* value = nullptr;
    if (environ != nullptr) {
      for (size_t i = 0; environ[i] != nullptr; ++i) {
        if (strncmp(environ[i], kVariable, sizeof(kVariable) - 1) == 0) {
          seen.environment = environ;
          seen.index = i;
          seen.entry = environ[i];
          seen.text = environ[i];
          value = environ[i] + sizeof(kVariable) - 1;
          break;
        }
      }
    }
    seen.dir = (value != nullptr && value[0] != '\0') ? value : "/";
    while (!seen.dir.empty() && seen.dir.back() == '/') seen.dir.pop_back();
  }
  return seen.dir;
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

const std::string& KeptUnderRoot(std::string* kept, const char* system_path) {
  const std::string& root = RootDir();
  const size_t length = strlen(system_path);
  if (length == 0 || system_path[0] != '/' || kept->size() != root.size() + length ||
      memcmp(kept->data(), root.data(), root.size()) != 0 ||
      memcmp(kept->data() + root.size(), system_path, length) != 0) {
    *kept = UnderRoot(system_path);
  }
  return *kept;
}

}  // namespace appliance
