#include "file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qiro {
namespace {

FileError Failure(int err, const char* operation, const std::string& path) {
  FileError failure;
  failure.error = err;
  failure.operation = operation;
  failure.path = path;
  return failure;
}

constexpr char kTempMark[] = ".tmp-";

// The temporary of a write of `path` by this process: hidden, in the same
// folder (a rename does not cross file systems), and named after the writer
// so that a leftover can be told from a write in progress.
std::string TempPath(const std::string& dir, const std::string& path) {
  return dir + "/." + path.substr(dir.size() + (dir == "/" ? 0 : 1)) + kTempMark +
         std::to_string(getpid());
}

// Removes the temporaries in `dir` of writers that no longer run: what a
// crash in the middle of a write leaves. A pid that has been reused keeps
// its leftover until that process ends too.
void RemoveStaleTemporaries(const std::string& dir) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return;
  const pid_t self = getpid();
  while (const struct dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (name[0] != '.') continue;
    const char* mark = strstr(name, kTempMark);
    if (mark == nullptr) continue;
    while (const char* later = strstr(mark + 1, kTempMark)) mark = later;
    const char* digits = mark + strlen(kTempMark);
    char* end = nullptr;
    const long pid = strtol(digits, &end, 10);
    if (end == digits || *end != '\0' || pid <= 0 || pid == self) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(folder), name, 0);
  }
  closedir(folder);
}

}  // namespace

std::string DirName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileError ReadFile(const std::string& path, std::string* content, struct stat* st) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Failure(errno, "open", path);
  struct stat own;
  if (st == nullptr) st = &own;
  if (fstat(fd, st) != 0) {
    const FileError failure = Failure(errno, "stat", path);
    close(fd);
    return failure;
  }
  if (!S_ISREG(st->st_mode)) {
    const bool folder = S_ISDIR(st->st_mode);
    FileError failure = Failure(folder ? EISDIR : EINVAL, "read", path);
    if (!folder) failure.reason = "not a regular file";
    close(fd);
    return failure;
  }
  content->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      const FileError failure = Failure(errno, "read", path);
      close(fd);
      return failure;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return FileError();
}

FileError MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return FileError();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return FileError();
    FileError failure = Failure(ENOTDIR, "mkdir", dir);
    failure.reason = "not a directory";
    return failure;
  }
  FileError parent = MakeDirs(DirName(dir));
  if (parent.failed()) return parent;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Failure(errno, "mkdir", dir);
  return FileError();
}

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

FileError ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::string dir = DirName(path);
  FileError failure = MakeDirs(dir);
  if (failure.failed()) return failure;
  RemoveStaleTemporaries(dir);
  // Writers of one target hold its lock, so one temporary per target and
  // process is enough.
  const std::string temp = TempPath(dir, path);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failure(errno, "write", path);
  int err = WriteAll(fd, content.data(), content.size());
  if (err != 0) failure = Failure(err, "write", path);
  if (!failure.failed() && fsync(fd) != 0) failure = Failure(errno, "fsync", path);
  if (close(fd) != 0 && !failure.failed()) failure = Failure(errno, "write", path);
  if (!failure.failed() && rename(temp.c_str(), path.c_str()) != 0) {
    failure = Failure(errno, "rename", path);
  }
  if (failure.failed()) {
    unlink(temp.c_str());  // nothing half-written stays: the target is untouched
    return failure;
  }
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return FileError();
}

FileLock::FileLock(const std::string& lock_path, int wait_ms) {
  failure_ = MakeDirs(DirName(lock_path));
  if (failure_.failed()) return;
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    failure_ = Failure(errno, "open", lock_path);
    return;
  }
  // flock cannot wait with a deadline, so a held lock is tried again after
  // pauses that grow from 50 µs to 2 ms: a short hold costs about its own
  // time, a long one 500 tries a second, and a holder that never lets go
  // costs the caller `wait_ms`, not the thread for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::microseconds(50);
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
      continue;
    }
    failure_ = Failure(err == EWOULDBLOCK ? ETIMEDOUT : err, "lock", lock_path);
    if (err == EWOULDBLOCK) failure_.reason = "held by another for longer than the lock's wait";
    close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

}  // namespace qiro
