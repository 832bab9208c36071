#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "file_io.h"
#include "last_error.h"
#include "process_watch.h"
#include "socket_table.h"

namespace appliance {
namespace {

constexpr int kPollStepMs = 20;

// `*read_error` (when not null) is the read's error code, 0 when it was read.
bool ReadProcStat(pid_t pid, char* state, uint64_t* start_time, int* read_error = nullptr) {
  std::string content;
  const int code = ReadFile("/proc/" + std::to_string(pid) + "/stat", &content);
  if (read_error != nullptr) *read_error = code;
  if (code != 0) return false;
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

// Closes every descriptor from `lowest` up except those in `keep`, which
// must be sorted.
void CloseAllExcept(int lowest, const int* keep, int count) {
  unsigned int from = static_cast<unsigned int>(lowest);
  for (int i = 0; i < count; ++i) {
    const unsigned int k = static_cast<unsigned int>(keep[i]);
    if (k < from) continue;
    if (k > from) syscall(SYS_close_range, from, k - 1, 0);
    from = k + 1;
  }
  syscall(SYS_close_range, from, ~0U, 0);
}

// Reads exactly `size` bytes unless the other end closes first; the bytes read.
ssize_t ReadFull(int fd, void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// --- Code run between fork and exit: async-signal-safe calls only, no
// allocation, since the caller may have threads. This is why the watcher
// writes its record with plain system calls instead of the file layer.

// Appends the decimal form of `value` at `*p`.
void PutNumber(char** p, long long value) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *(*p)++ = '-';
  while (n > 0) *(*p)++ = digits[--n];
}

int64_t NowMsSafe() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The exit record: one line "PID TIME_MS STATUS SIGNAL", replaced atomically.
void WriteExitRecordSafe(const char* path, const char* temp, pid_t pid, int wait_status) {
  char line[128];
  char* p = line;
  PutNumber(&p, pid);
  *p++ = ' ';
  PutNumber(&p, NowMsSafe());
  *p++ = ' ';
  PutNumber(&p, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1);
  *p++ = ' ';
  PutNumber(&p, WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
  *p++ = '\n';
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool written = write(fd, line, static_cast<size_t>(p - line)) == p - line;
  close(fd);
  if (written) rename(temp, path);
}

// The watcher's name in ps: its command line rewritten in place (the
// caller's argument strings, which the forked watcher has a copy of) and
// its thread name. Both are prepared before fork.
struct Title {
  char* args_begin = nullptr;  // the argument strings' memory, as the kernel shows it
  size_t args_size = 0;
  const char* text = nullptr;  // "qiro-webapi: watching rsyncd"
  size_t text_size = 0;
  char comm[16] = {};  // the thread name, at most 15 bytes
};

struct ChildPlan {
  char** args;
  const Title* title;
  int log_fd;
  int exec_pipe;    // write end: the service's errno if exec fails
  int report_pipe;  // write end: the service's pid, later its wait status
  const char* exit_path;
  const char* exit_temp;
};

[[noreturn]] void RunService(const ChildPlan& plan) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, 0);
  dup2(plan.log_fd, 1);
  dup2(plan.log_fd, 2);
  CloseAllExcept(3, &plan.exec_pipe, 1);
  execvp(plan.args[0], plan.args);
  const int err = errno;
  (void)!write(plan.exec_pipe, &err, sizeof(err));
  _exit(127);
}

// The watcher: a session of its own (no terminal's signals reach it), the
// service's parent, alive exactly as long as the service.
void ShowTitle(const Title& title) {
  if (title.text == nullptr) return;
  if (title.args_begin != nullptr && title.args_size > 1) {
    // The text, cut to fit, then NULs to the end: with the area's last byte
    // NUL, the kernel shows exactly this text as the command line.
    const size_t n = title.text_size < title.args_size - 1 ? title.text_size : title.args_size - 1;
    memcpy(title.args_begin, title.text, n);
    memset(title.args_begin + n, 0, title.args_size - n);
  }
  prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(title.comm), 0, 0, 0);
}

[[noreturn]] void RunWatcher(const ChildPlan& plan) {
  setsid();
  ShowTitle(*plan.title);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_IGN);
  // Nothing of the caller's may outlive its call here: above all not a
  // copy of the service's lock, which would hold the lock for good.
  int keep[3] = {plan.log_fd, plan.exec_pipe, plan.report_pipe};
  for (int i = 1; i < 3; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  CloseAllExcept(0, keep, 3);
  const pid_t service = fork();
  if (service == 0) RunService(plan);
  // Both sides set the group, so that it exists whichever runs first.
  if (service > 0) setpgid(service, service);
  close(plan.exec_pipe);
  close(plan.log_fd);
  (void)!write(plan.report_pipe, &service, sizeof(service));
  if (service < 0) _exit(1);
  int status = 0;
  while (waitpid(service, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  WriteExitRecordSafe(plan.exit_path, plan.exit_temp, service, status);
  // The starter may still be watching the readiness window.
  (void)!write(plan.report_pipe, &status, sizeof(status));
  _exit(0);
}

// --- End of the code run after fork.

// Where this process's argument strings lie: fields 48 and 49 of
// /proc/self/stat (arg_start, arg_end). False when they cannot be read.
bool ArgumentArea(char** begin, size_t* size) {
  std::string content;
  if (ReadFile("/proc/self/stat", &content) != 0) return false;
  const std::string::size_type close = content.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = content.c_str() + close + 2;  // field 3
  for (int field = 3; field < 48; ++field) {
    p = strchr(p, ' ');
    if (p == nullptr) return false;
    ++p;
  }
  char* end = nullptr;
  const unsigned long long start = strtoull(p, &end, 10);
  const unsigned long long stop = strtoull(end, nullptr, 10);
  if (start == 0 || stop <= start) return false;
  *begin = reinterpret_cast<char*>(static_cast<uintptr_t>(start));
  *size = static_cast<size_t>(stop - start);
  return true;
}

ProcessExit ExitFromWaitStatus(pid_t pid, int wait_status) {
  ProcessExit exit;
  exit.pid = pid;
  exit.time_ms = NowMs();
  exit.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  exit.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  return exit;
}

// Whether the program has shown it is up: its pid file names a process of
// its group, or it listens on a TCP socket.
bool ShowsReady(const SpawnRequest& request, pid_t service) {
  if (!request.pid_file.empty()) {
    std::string text;
    if (ReadFile(request.pid_file, &text) == 0) {
      const long named = strtol(text.c_str(), nullptr, 10);
      if (named > 0 && getpgid(static_cast<pid_t>(named)) == service) return true;
    }
  }
  return ProcessListensTcp(service);
}

// Notes a start that failed with the program's own errno (exec) or a
// reason of ours; the caller returns kErrExec, which takes the note.
int NoteExecFailure(const char* operation, const std::string& program, int err,
                    const std::string& reason = "") {
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not be in buffer.
  const std::string text = reason.empty() ? strerror_r(err, buffer, sizeof(buffer)) : reason;
  return NoteFailure(kErrExec, operation, program, text.c_str());
}

void ClosePair(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
}

}  // namespace

int64_t NowMs() { return NowMsSafe(); }

int SpawnSupervised(const SpawnRequest& request, ProcessId* started, ProcessExit* early) {
  if (request.argv.empty() || request.exit_path.empty()) return kErrBadArgument;
  // Everything the children need is prepared before fork.
  std::vector<char*> args;
  for (const std::string& arg : request.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string exit_temp = request.exit_path + ".tmp";
  int code = MakeDirs(request.log_path.substr(0, request.log_path.rfind('/')));
  if (code == 0) code = MakeDirs(request.exit_path.substr(0, request.exit_path.rfind('/')));
  if (code == 0 && !request.pid_file.empty()) {
    code = MakeDirs(request.pid_file.substr(0, request.pid_file.rfind('/')));
  }
  if (code != 0) return code;
  const int log_fd =
      open(request.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return NoteIoFailure("open", request.log_path, errno);
  int exec_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  if (pipe2(exec_pipe, O_CLOEXEC) != 0 || pipe2(report_pipe, O_CLOEXEC) != 0) {
    code = NoteIoFailure("pipe for", request.argv[0], errno);
    close(log_fd);
    ClosePair(exec_pipe);
    ClosePair(report_pipe);
    return code;
  }
  Title title;
  const std::string title_text = request.watcher_title.empty()
                                     ? ""
                                     : std::string(program_invocation_short_name) + ": " +
                                           request.watcher_title;
  if (!title_text.empty()) {
    title.text = title_text.c_str();
    title.text_size = title_text.size();
    if (!ArgumentArea(&title.args_begin, &title.args_size)) title.args_begin = nullptr;
    snprintf(title.comm, sizeof(title.comm), "%s", request.watcher_title.c_str());
  }
  const ChildPlan plan = {args.data(), &title, log_fd, exec_pipe[1], report_pipe[1],
                          request.exit_path.c_str(), exit_temp.c_str()};

  // The middle process only forks the watcher and exits, so the watcher is
  // adopted by init and never lingers as a zombie of the caller.
  const pid_t middle = fork();
  if (middle == 0) {
    close(exec_pipe[0]);
    close(report_pipe[0]);
    if (fork() == 0) RunWatcher(plan);
    _exit(0);
  }
  if (middle < 0) code = NoteIoFailure("fork for", request.argv[0], errno);
  close(log_fd);
  close(exec_pipe[1]);
  close(report_pipe[1]);
  if (middle < 0) {
    close(exec_pipe[0]);
    close(report_pipe[0]);
    return code;
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t service = 0;
  const bool have_pid =
      ReadFull(report_pipe[0], &service, sizeof(service)) == sizeof(service) && service > 0;
  // EOF on the exec pipe means the service's copy closed on a successful exec.
  int exec_error = 0;
  const bool exec_failed = ReadFull(exec_pipe[0], &exec_error, sizeof(exec_error)) ==
                           sizeof(exec_error);
  close(exec_pipe[0]);
  if (!have_pid || exec_failed) {
    close(report_pipe[0]);
    return exec_failed ? NoteExecFailure("exec", request.argv[0], exec_error)
                       : NoteExecFailure("fork for", request.argv[0], 0,
                                         "the watcher could not start the program");
  }

  ProcessId process;
  process.pid = service;
  char state = 0;
  if (!ReadProcStat(service, &state, &process.start_time)) process.start_time = 1;

  // The readiness window: the watcher reports the wait status if the
  // program ends; otherwise the program may show it is up sooner.
  bool ended = false;
  int wait_status = 0;
  for (int waited = 0; waited < request.ready_window_ms; waited += kPollStepMs) {
    struct pollfd pfd = {report_pipe[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, kPollStepMs);
    if (ready > 0) {
      ended = ReadFull(report_pipe[0], &wait_status, sizeof(wait_status)) == sizeof(wait_status);
      if (!ended) ended = !ProcessAlive(process);  // the watcher itself is gone
      break;
    }
    if (ShowsReady(request, service)) break;
  }
  close(report_pipe[0]);
  if (ended) {
    ProcessExit exit = ExitFromWaitStatus(service, wait_status);
    ReadExitRecord(request.exit_path, &exit);  // the watcher's own time, when written
    *early = exit;
    return NoteExecFailure("start", request.argv[0], 0,
                           DescribeExit(exit) + " within " +
                               std::to_string(request.ready_window_ms) + " ms");
  }
  *started = process;
  return 0;
}

int ReadExitRecord(const std::string& path, ProcessExit* exit) {
  std::string text;
  const int code = ReadFile(path, &text);
  if (code != 0) return code;
  long long pid = 0, time_ms = 0;
  int status = 0, sig = 0;
  if (sscanf(text.c_str(), "%lld %lld %d %d", &pid, &time_ms, &status, &sig) != 4 || pid <= 0) {
    return kErrMalformed;
  }
  exit->pid = static_cast<pid_t>(pid);
  exit->time_ms = time_ms;
  exit->status = status;
  exit->signal = sig;
  return 0;
}

namespace {

bool ProbeAlive(const ProcessId& process) {
  if (process.pid <= 0) return false;
  char state = 0;
  uint64_t start_time = 0;
  int read_error = 0;
  // A reused id has another start time, so a process found gone stays gone.
  return ReadProcStat(process.pid, &state, &start_time, &read_error) && state != 'Z' &&
         state != 'X' && start_time == process.start_time;
}

}  // namespace

bool ProcessAlive(const ProcessId& process) {
  const bool alive = ProbeAlive(process);
  // A process found running is watched (while the host listens to the
  // change feed), so that its end wakes the feed.
  if (alive) WatchProcessForFeed(process, &ProbeAlive);
  return alive;
}

void StopProcessGroup(const ProcessId& process, int grace_ms) {
  // Once the leader is gone its id may be reused, so a group is only
  // signalled while its leader is known to be the service.
  if (!ProcessAlive(process)) return;
  kill(-process.pid, SIGTERM);
  for (int waited = 0; waited < grace_ms && ProcessAlive(process); waited += kPollStepMs) {
    SleepMs(kPollStepMs);
  }
  kill(-process.pid, SIGKILL);
  for (int waited = 0; waited < 2000 && ProcessAlive(process); waited += kPollStepMs) {
    SleepMs(kPollStepMs);
  }
}

std::string SignalName(int signal) {
  static const struct {
    int number;
    const char* name;
  } kNames[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
                {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
                {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"},
                {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}};
  for (const auto& n : kNames) {
    if (n.number == signal) return n.name;
  }
  return "signal " + std::to_string(signal);
}

std::string DescribeExit(const ProcessExit& exit) {
  if (exit.signal != 0) return "killed by " + SignalName(exit.signal);
  return "exited with status " + std::to_string(exit.status);
}

}  // namespace appliance
