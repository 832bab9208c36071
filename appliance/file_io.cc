#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "last_error.h"

namespace appliance {
namespace {

std::string DirName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int StatFile(const std::string& path, FileStamp* stamp) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return kErrIo;
  stamp->device = st.st_dev;
  stamp->inode = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return 0;
}

int ReadFile(const std::string& path, std::string* content) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  content->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = ErrorFromErrno(errno);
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
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : kErrIo;
  const int parent = MakeDirs(DirName(dir));
  if (parent != 0) return parent;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  return 0;
}

int ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::string dir = DirName(path);
  int code = MakeDirs(dir);
  if (code != 0) return code;
  // One temporary name per target: writers hold the target's lock, and a
  // leftover from a crash is simply overwritten by the next write.
  const std::string temp = path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrorFromErrno(errno);
  code = WriteAll(fd, content.data(), content.size());
  if (code == 0 && fsync(fd) != 0) code = ErrorFromErrno(errno);
  if (close(fd) != 0 && code == 0) code = ErrorFromErrno(errno);
  if (code == 0 && rename(temp.c_str(), path.c_str()) != 0) code = ErrorFromErrno(errno);
  if (code != 0) {
    unlink(temp.c_str());
    return code;
  }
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
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return ErrorFromErrno(errno);
  const std::string text = line + "\n";
  code = WriteAll(fd, text.data(), text.size());
  close(fd);
  return code;
}

FileLock::FileLock(const std::string& lock_path) {
  status_ = MakeDirs(DirName(lock_path));
  if (status_ != 0) return;
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    status_ = ErrorFromErrno(errno);
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    status_ = ErrorFromErrno(errno);
    close(fd_);
    fd_ = -1;
    return;
  }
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
