// The one layer through which the stand-in touches files: read a file,
// replace it atomically, append a line, hold a lock. Everything here is safe
// from several threads and processes.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "file_util.h"

namespace appliance {

// What identifies one version of a file for the parse cache.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
};

// The stamp of the file `st` describes.
inline FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

// The clock the kernel stamps file times from (the coarse real-time clock,
// which moves once a tick), in nanoseconds: what file times are compared
// with. It lags the fine real-time clock by up to a tick and, on an idle
// tickless core, by several; a change made after a reading of it is stamped
// with that reading or a later one, however long the lag.
inline int64_t StampClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// 0 and the stamp, or an error code (kErrNotFound for a missing file).
// Follows links. Within a request, a path under the root is walked from
// the root's held descriptor (RootDirFd).
int StatFile(const std::string& path, FileStamp* stamp);

// stat(2) of `path`, following links, walked as StatFile walks: 0, or -1
// with errno set.
int StatPath(const std::string& path, struct stat* st);

// 0 and the whole content, or an error code. The file is opened without
// blocking and refused unless it is a regular file; with `stamp`, the stamp
// of the file that was read, taken from its descriptor before the read (the
// path may name another file by now).
int ReadFile(const std::string& path, std::string* content, FileStamp* stamp = nullptr);

// Replaces `path` with `content`: a temporary file in the same folder,
// flushed to disk, renamed over the old one, the folder flushed. Either the
// old or the new content survives a crash. Creates missing folders. 0 or an
// error code. Callers that read, change and write hold a FileLock.
int ReplaceFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// Appends `line` and a newline to `path` in one write, creating it (and its
// folders) when missing. 0 or an error code.
int AppendLine(const std::string& path, const std::string& line);

// Removes `path`; a missing file is no error. 0 or an error code.
int RemoveFile(const std::string& path);

// Creates `dir` and its missing parents. 0 or an error code.
int MakeDirs(const std::string& dir);

// An exclusive advisory lock on a lock file, held until destruction. Locks
// between processes and, since each lock opens its own descriptor, between
// threads of one process too. Once held, the calling thread's reads check
// their files again, so reads under the lock see the last holder's writes.
// A lock another holder keeps for longer than qiro::kLockWaitMs is a
// failure (kErrTimeout, the lock file named), not a wait without end.
//
// Lock order: a service's lock (var/lock/ID.lock) before its state file's
// lock (var/services/ID.state.lock, taken by WriteKeyValues); a key-value
// file's lock is the innermost file lock. The in-process mutexes (the parse
// cache's, the firewall registry's) are leaves: taken after any file lock,
// never held while a file lock is taken.
class FileLock {
 public:
  explicit FileLock(const std::string& lock_path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // 0 when the lock is held, else an error code.
  int status() const { return status_; }

 private:
  qiro::FileLock lock_;
  int status_ = 0;
};

// The last `max_bytes` of `path` (all of it when shorter): 0 and the bytes,
// or an error code (kErrNotFound for a missing file). For tails of logs that
// may grow without bound.
int ReadFileTail(const std::string& path, size_t max_bytes, std::string* content);

}  // namespace appliance
