/*
 * Wraps the common file helpers and a few direct system calls so that failures come back as the
 * appliance's error codes. Operations that may block first ask RefuseWait, and give up with its
 * code before touching the disk. Replacing or appending ends by dropping the cached parse of the
 * path and then notifying the change feed. Appending also takes a lock beside the file, and
 * gaining a lock makes later reads check their files again.
 */
#include "file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "change_feed.h"
#include "file_util.h"
#include "file_watch.h"
#include "last_error.h"
#include "no_wait.h"
#include "parsed_cache.h"
#include "root.h"

namespace appliance {
namespace {

using qiro::DirName;

// Notes a failure of the common file helpers as the file layer's own.
int NoteFileError(const qiro::FileError& failure) {
  // A failure with a reason carries its own text, and its error only separates a timeout from the
  // rest. Without a reason, the error is an errno value for NoteIoFailure to translate.
  if (failure.reason != nullptr) {
    return NoteFailure(failure.error == ETIMEDOUT ? kErrTimeout : kErrIo, failure.operation,
                       failure.path, failure.reason);
  }
  return NoteIoFailure(failure.operation, failure.path, failure.error);
}

}  // namespace

int StatPath(const std::string& path, struct stat* st) {
  const int root = RootDirFd();
  // With no held root descriptor, or a path outside the root, `below` is null and the full path is
  // used.
  const char* below = root >= 0 ? BelowRoot(path) : nullptr;
  return below != nullptr ? fstatat(root, below, st, 0) : stat(path.c_str(), st);
}

int StatFile(const std::string& path, FileStamp* stamp) {
  struct stat st;
  if (StatPath(path, &st) != 0) return NoteIoFailure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return NoteFailure(kErrIo, "stat", path, "not a regular file");
  *stamp = StampOf(st);
  return 0;
}

int ReadFile(const std::string& path, std::string* content, FileStamp* stamp) {
  if (const int refused = RefuseWait("read", path)) return refused;
  struct stat st;
  const qiro::FileError failure = qiro::ReadFile(path, content, &st);
  if (failure.failed()) return NoteFileError(failure);
  if (stamp != nullptr) *stamp = StampOf(st);
  return 0;
}

int RemoveFile(const std::string& path) {
  if (const int refused = RefuseWait("unlink", path)) return refused;
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return NoteIoFailure("unlink", path, errno);
}

int MakeDirs(const std::string& dir) {
  if (const int refused = RefuseWait("mkdir", dir)) return refused;
  const qiro::FileError failure = qiro::MakeDirs(dir);
  return failure.failed() ? NoteFileError(failure) : 0;
}

int ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  if (const int refused = RefuseWait("write", path)) return refused;
  const qiro::FileError failure = qiro::ReplaceFile(path, content, mode);
  if (failure.failed()) return NoteFileError(failure);
  // The cache entry goes before the notice: a host woken by the feed may read at once and must not
  // get the old parse.
  InvalidateCachedFile(path);
  NoteChanged(ChangedPartsOf(path));
  return 0;
}

int AppendLine(const std::string& path, const std::string& line) {
  // The folder has to exist before the lock is taken, since the lock file lies in it.
  int code = MakeDirs(DirName(path));
  if (code != 0) return code;
  // Appenders take turns, so that a failed append can be cut back to where
  // it began without cutting another's line.
  FileLock lock(path + ".lock");
  if (lock.status() != 0) return lock.status();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return NoteIoFailure("open", path, errno);
  struct stat st;
  // The size before the write is the point to cut back to. If the file has 100 bytes and a 20-byte
  // line fails after 8, ftruncate returns it to 100. The lock keeps other appenders from moving
  // the end meanwhile.
  if (fstat(fd, &st) != 0) {
    code = NoteIoFailure("stat", path, errno);
    close(fd);
    return code;
  }
  const std::string text = line + "\n";
  const int err = qiro::WriteAll(fd, text.data(), text.size());
  if (err != 0) code = NoteIoFailure("write", path, err);
  if (code != 0 && ftruncate(fd, st.st_size) != 0) code = NoteIoFailure("truncate", path, errno);
  close(fd);
  // Done after a failed append as well, because the file may have been written and cut back.
  InvalidateCachedFile(path);
  NoteChanged(ChangedPartsOf(path));
  return code;
}

// In no-wait mode a lock is tried once: a lock another holder keeps refuses.
FileLock::FileLock(const std::string& lock_path)
    : lock_(lock_path, NoWait() ? 0 : qiro::kLockWaitMs) {
  if (lock_.failure().failed()) {
    // Only a lock that is held elsewhere becomes a no-wait refusal; other failures, such as a lock
    // file that cannot be opened, are reported as they are.
    if (NoWait() && lock_.failure().error == ETIMEDOUT) {
      status_ = RefuseWait("lock", lock_path);
      return;
    }
    status_ = NoteFileError(lock_.failure());
    return;
  }
  // The previous holder's writes are done: our next reads check the files
  // again, so that they see them.
  RecheckFiles();
}

int ReadFileTail(const std::string& path, size_t max_bytes, std::string* content) {
  if (const int refused = RefuseWait("read", path)) return refused;
  // Opened as ReadFile opens: a FIFO put in the log's place never blocks.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  struct stat st;
  const int code = fstat(fd, &st) != 0 ? ErrorFromErrno(errno) : !S_ISREG(st.st_mode) ? kErrIo : 0;
  if (code != 0) {
    close(fd);
    return code;
  }
  const off_t size = st.st_size;
  // For 1000 bytes and a limit of 300, reading starts at 700; a file of 200 bytes is read from 0.
  const off_t start = size > static_cast<off_t>(max_bytes) ? size - static_cast<off_t>(max_bytes) : 0;
  content->assign(static_cast<size_t>(size - start), '\0');
  size_t done = 0;
  while (done < content->size()) {
    // Reads at explicit offsets within the size seen by fstat, so lines appended meanwhile are
    // left out and a growing log cannot prolong the loop.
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
  // Drops the zero bytes left over when the file shrank during the read.
  content->resize(done);
  close(fd);
  return 0;
}

}  // namespace appliance
