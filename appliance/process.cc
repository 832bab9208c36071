#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "file_io.h"
#include "last_error.h"

namespace appliance {
namespace {

bool ReadProcStat(pid_t pid, char* state, uint64_t* start_time) {
  std::string content;
  if (ReadFile("/proc/" + std::to_string(pid) + "/stat", &content) != 0) return false;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  const std::string::size_type close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  const char* p = content.c_str() + close + 2;
  *state = *p;
  // starttime is field 22; the state is field 3.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  *start_time = strtoull(p, nullptr, 10);
  return true;
}

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void CloseFrom(int lowest, int keep) {
  if (keep > lowest) syscall(SYS_close_range, lowest, keep - 1, 0);
  syscall(SYS_close_range, keep > lowest ? keep + 1 : lowest, ~0U, 0);
}

}  // namespace

int SpawnDetached(const std::vector<std::string>& argv, const std::string& log_path,
                  ProcessId* started) {
  if (argv.empty()) return kErrBadArgument;
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are made, since the caller may have threads.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string log_dir = log_path.substr(0, log_path.rfind('/'));
  int code = MakeDirs(log_dir);
  if (code != 0) return code;
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return ErrorFromErrno(errno);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    code = ErrorFromErrno(errno);
    close(log_fd);
    return code;
  }

  const pid_t middle = fork();
  if (middle < 0) {
    code = ErrorFromErrno(errno);
    close(log_fd);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return code;
  }
  if (middle == 0) {
    // The middle process only forks the service and exits, so the service
    // is adopted by init and never lingers as a zombie of the caller.
    const pid_t service = fork();
    if (service == 0) {
      setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      const int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0) dup2(null_fd, 0);
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      CloseFrom(3, pipe_fds[1]);
      execvp(args[0], args.data());
      const int err = errno;
      (void)!write(pipe_fds[1], &err, sizeof(err));
      _exit(127);
    }
    const pid_t sent = service;
    (void)!write(pipe_fds[1], &sent, sizeof(sent));
    _exit(service > 0 ? 0 : 1);
  }

  close(pipe_fds[1]);
  close(log_fd);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t service = 0;
  int exec_error = 0;
  ssize_t n;
  while ((n = read(pipe_fds[0], &service, sizeof(service))) < 0 && errno == EINTR) {
  }
  const bool have_pid = n == static_cast<ssize_t>(sizeof(service)) && service > 0;
  // EOF here means the service's copy of the pipe closed on a successful exec.
  while ((n = read(pipe_fds[0], &exec_error, sizeof(exec_error))) < 0 && errno == EINTR) {
  }
  close(pipe_fds[0]);
  if (!have_pid) return kErrExec;
  if (n == static_cast<ssize_t>(sizeof(exec_error))) return kErrExec;
  char state = 0;
  ProcessId process;
  process.pid = service;
  if (!ReadProcStat(service, &state, &process.start_time)) {
    // It ran and already ended; record it so that its status reads as failed.
    process.start_time = 1;
  }
  *started = process;
  return 0;
}

bool ProcessAlive(const ProcessId& process) {
  if (process.pid <= 0) return false;
  char state = 0;
  uint64_t start_time = 0;
  if (!ReadProcStat(process.pid, &state, &start_time)) return false;
  if (state == 'Z' || state == 'X') return false;
  return start_time == process.start_time;
}

void StopProcessGroup(const ProcessId& process, int grace_ms) {
  // Once the leader is gone its id may be reused, so a group is only
  // signalled while its leader is known to be the service.
  if (!ProcessAlive(process)) return;
  kill(-process.pid, SIGTERM);
  for (int waited = 0; waited < grace_ms && ProcessAlive(process); waited += 20) SleepMs(20);
  kill(-process.pid, SIGKILL);
  for (int waited = 0; waited < 2000 && ProcessAlive(process); waited += 20) SleepMs(20);
}

}  // namespace appliance
