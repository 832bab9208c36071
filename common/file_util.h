// Plain file helpers over POSIX calls: read a whole file, make folders,
// replace a file atomically, hold a lock file. They keep no state and record nothing: a failure
// comes back as a FileError that names the system call, the path it was
// about and errno, and each caller turns that into its own error report.
// Safe to call from several threads at once; callers that read, change and
// write one file serialise themselves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qiro {

// What a failed file operation was: `error` is errno (0 when nothing
// failed), `operation` the call ("open", "read", "write", "fsync", "rename",
// "mkdir", "lock"), `path` the file or folder it was about. `reason` is set
// when no errno describes the failure: a path that exists but is not a
// folder (ENOTDIR), a file that is not a regular file (EINVAL), a lock held
// by another past the wait (ETIMEDOUT).
struct FileError {
  int error = 0;
  const char* operation = "";
  std::string path;
  const char* reason = nullptr;
  bool failed() const { return error != 0; }
};

// The folder part of `path`: "." when it has no slash, "/" for a file at the
// top.
std::string DirName(const std::string& path);

// The whole content of `path` in `*content`, or the failure; with `st`, the
// status of the file that was read (fstat of its descriptor, taken before the
// read). The file is opened without blocking and refused unless it is a
// regular file (EISDIR for a folder, EINVAL with a reason for the rest), so a
// FIFO or a device put in its place never holds the caller.
FileError ReadFile(const std::string& path, std::string* content, struct stat* st = nullptr);

// Creates `dir` and its missing parents (mode 0755). Nothing, or the failure.
FileError MakeDirs(const std::string& dir);

// Writes all `size` bytes at `data` to `fd`, again after EINTR and after a
// short write. 0 or errno.
int WriteAll(int fd, const char* data, size_t size);

// Replaces `path` with `content` (created with `mode`): a temporary file in
// the same folder, flushed to disk, renamed over the old one, the folder
// flushed. Either the old or the new content survives a crash; missing
// folders are created and temporaries that crashed writers left beside it
// are removed. Failures of the write name `path`, not the temporary: that is
// what the caller asked to change.
FileError ReplaceFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// How long a FileLock waits for another holder by default: far longer than
// any read-change-write of the programs that share these files holds one.
constexpr int kLockWaitMs = 10000;

// An exclusive advisory lock (flock) on a lock file, created with its folders
// when missing, held until destruction. Since each lock opens its own
// descriptor it excludes other threads of this process as well as other
// processes. Waits until the lock is held, has failed, or `wait_ms` have
// passed (a failure: ETIMEDOUT, operation "lock", with a reason).
class FileLock {
 public:
  explicit FileLock(const std::string& lock_path, int wait_ms = kLockWaitMs);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Nothing failed when the lock is held; else what did ("mkdir", "open" or
  // "lock").
  const FileError& failure() const { return failure_; }

 private:
  int fd_ = -1;
  FileError failure_;
};

}  // namespace qiro
