#include "file_io.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "last_error.h"
#include "parsed_cache.h"

namespace appliance {
namespace {

std::string DirName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int WriteAll(int fd, const std::string& path, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NoteIoFailure("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int StatFile(const std::string& path, FileStamp* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return NoteIoFailure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NoteFailure(kErrIo, "stat", path, "not a regular file");
  stamp->device = st.st_dev;
  stamp->inode = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return 0;
}

int ReadFile(const std::string& path, std::string* content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NoteIoFailure("open", path, errno);
  content->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = NoteIoFailure("read", path, errno);
      close(fd);
      return code;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

int MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return 0;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? 0 : NoteFailure(kErrIo, "mkdir", dir, "not a directory");
  }
  const int parent = MakeDirs(DirName(dir));
  if (parent != 0) return parent;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return NoteIoFailure("mkdir", dir, errno);
  return 0;
}

namespace {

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

int ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::string dir = DirName(path);
  int code = MakeDirs(dir);
  if (code != 0) return code;
  RemoveStaleTemporaries(dir);
  // Writers of one target hold its lock, so one temporary per target and
  // process is enough. Failures name the target: that is what the user
  // asked to change.
  const std::string temp = TempPath(dir, path);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return NoteIoFailure("write", path, errno);
  code = WriteAll(fd, path, content.data(), content.size());
  if (code == 0 && fsync(fd) != 0) code = NoteIoFailure("fsync", path, errno);
  if (close(fd) != 0 && code == 0) code = NoteIoFailure("write", path, errno);
  if (code == 0 && rename(temp.c_str(), path.c_str()) != 0) code = NoteIoFailure("rename", path, errno);
  if (code != 0) {
    unlink(temp.c_str());  // nothing half-written stays: the target is untouched
    return code;
  }
  InvalidateCachedFile(path);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return 0;
}

int AppendLine(const std::string& path, const std::string& line) {
  int code = MakeDirs(DirName(path));
  if (code != 0) return code;
  // Appenders take turns, so that a failed append can be cut back to where
  // it began without cutting another's line.
  FileLock lock(path + ".lock");
  if (lock.status() != 0) return lock.status();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return NoteIoFailure("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    code = NoteIoFailure("stat", path, errno);
    close(fd);
    return code;
  }
  const std::string text = line + "\n";
  code = WriteAll(fd, path, text.data(), text.size());
  if (code != 0 && ftruncate(fd, st.st_size) != 0) code = NoteIoFailure("truncate", path, errno);
  close(fd);
  InvalidateCachedFile(path);
  return code;
}

FileLock::FileLock(const std::string& lock_path) {
  status_ = MakeDirs(DirName(lock_path));
  if (status_ != 0) return;
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    status_ = NoteIoFailure("open", lock_path, errno);
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    status_ = NoteIoFailure("lock", lock_path, errno);
    close(fd_);
    fd_ = -1;
    return;
  }
  // The previous holder's writes are done: make them visible to our reads.
  TakeInChanges();
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

int ReadFileTail(const std::string& path, size_t max_bytes, std::string* content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int code = ErrorFromErrno(errno);
    close(fd);
    return code;
  }
  const off_t size = st.st_size;
  const off_t start = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
  content->assign(static_cast<size_t>(size - start), '\0');
  size_t done = 0;
  while (done < content->size()) {
    const ssize_t n = pread(fd, &(*content)[done], content->size() - done,
                            start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = ErrorFromErrno(errno);
      close(fd);
      return code;
    }
    if (n == 0) break;  // cut short while being read
    done += static_cast<size_t>(n);
  }
  content->resize(done);
  close(fd);
  return 0;
}

}  // namespace appliance
