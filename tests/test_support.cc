#include "test_support.h"

#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <json/reader.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

namespace {

// Never destroyed: a thread of the libraries (a bus's reconnect, say) may
// still log while the process exits, after static objects are gone.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<int> priorities;  // one for each line
};
Captured& TheCaptured() {
  static Captured* const captured = new Captured;
  return *captured;
}

void Capture(int priority, const char* format, va_list args) {
  char line[8192];
  vsnprintf(line, sizeof(line), format, args);
  Captured& log = TheCaptured();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.lines.push_back(line);
  log.priorities.push_back(priority & 0x07);  // the level without the facility
}

}  // namespace

// The host's capture of a thread's module lines, when the binary has the
// host linked in (observe/module_log.h).
extern "C" bool QiroHostTakeModuleLine(int priority, const char* format, va_list args)
    __attribute__((weak));

namespace {

// A line goes to the host's capture of its thread when there is one, as in
// the program, else into this binary's own.
void Log(int priority, const char* format, va_list args) {
  if (QiroHostTakeModuleLine != nullptr && QiroHostTakeModuleLine(priority, format, args)) return;
  Capture(priority, format, args);
}

}  // namespace

// The test binaries define the system logger's entry points themselves, so
// that the module's log lines land in the capture instead of the system log.
extern "C" {
void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(priority, format, args);
  va_end(args);
}
void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(priority, format, args);
  va_end(args);
}
void vsyslog(int priority, const char* format, va_list args) { Log(priority, format, args); }
}

namespace testing_support {

std::vector<std::string> CapturedLog() {
  Captured& log = TheCaptured();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.lines;
}

void ClearLog() {
  Captured& log = TheCaptured();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.lines.clear();
  log.priorities.clear();
}

int LogPriority(const std::string& pattern) {
  const std::regex re(pattern);
  Captured& log = TheCaptured();
  std::lock_guard<std::mutex> lock(log.mutex);
  for (size_t i = 0; i < log.lines.size(); ++i) {
    if (std::regex_match(log.lines[i], re)) return log.priorities[i];
  }
  return -1;
}

bool LogHas(const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& line : CapturedLog()) {
    if (std::regex_match(line, re)) return true;
  }
  return false;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& content) {
  const std::string dir = path.substr(0, path.rfind('/'));
  Shell("mkdir -p '" + dir + "'");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int Shell(const std::string& command) {
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON: " << text << ": " << errors;
  }
  return value;
}

CallResult CallEntryJson(QIRO_API_ENTRY_FUNC entry,
                         const std::map<std::string, Json::Value>& params) {
  QIRO::APIRequest request;
  for (const auto& p : params) request.SetParam(p.first, p.second);
  QIRO::APIResponse response;
  entry(&request, &response);
  CallResult result;
  result.state = response.GetState();
  result.data = response.Data();
  result.code = response.ErrorCode();
  result.detail = response.ErrorDetail();
  result.extra_answers = response.ExtraAnswers();
  return result;
}

CallResult CallEntry(QIRO_API_ENTRY_FUNC entry, const std::map<std::string, std::string>& params) {
  std::map<std::string, Json::Value> decoded;
  for (const auto& p : params) decoded[p.first] = ParseJson(p.second);
  return CallEntryJson(entry, decoded);
}

// Waits at most `seconds` for `pid` to end; false when it has not.
static bool WaitForExit(pid_t pid, int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ExecOrExit(const std::vector<std::string>& argv) {
  // A group of its own, so that what it leaves behind ends with it.
  setpgid(0, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  execv(pointers[0], pointers.data());
  _exit(127);
}

std::string ReadToken(const std::string& path) {
  std::string token = ReadText(path);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  return token;
}

pid_t SpawnQuietly(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    ExecOrExit(argv);
  }
  return pid;
}

Started StartProgram(const std::vector<std::string>& argv, const std::string& err_path,
                     int seconds) {
  Started started;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return started;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    ExecOrExit(argv);
  }
  close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool line = false;
  while (!line) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    struct pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char c;
    if (read(out[0], &c, 1) != 1) break;
    if (c == '\n') {
      line = true;
    } else {
      started.first_line += c;
    }
  }
  close(out[0]);
  if (line) {
    started.pid = pid;
    return started;
  }
  // It ended (its output closed), or hangs without a word: either way it has
  // not started. An ended one is given its exit; a silent one is killed.
  int status = 0;
  if (WaitForExit(pid, 5, &status)) {
    started.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return started;
}

int StopProgram(pid_t pid, int signal, int seconds) {
  if (pid <= 0) return -1;
  int status = 0;
  kill(pid, signal);
  const bool ended = WaitForExit(pid, seconds, &status);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Whatever it started in its group and left behind (ExecOrExit made it
  // the group's leader).
  kill(-pid, SIGKILL);
  if (!ended) {
    ADD_FAILURE() << "process " << pid << " did not end within " << seconds
                  << " s of signal " << signal << "; killed";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateBus StartPrivateBus(const std::string& prefix) {
  PrivateBus bus;
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) return bus;
  bus.dir = pattern;
  bus.address = "unix:path=" + bus.dir + "/bus";
  // It prints its address once it listens (its socket's file is there a
  // moment before, when a connection is still refused).
  bus.pid = StartProgram({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                          "--address=" + bus.address, "--print-address"},
                         "/dev/null")
                .pid;
  // The live backend's connection to "the system bus" goes to this daemon.
  if (bus.pid > 0) setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
  return bus;
}

void StopPrivateBus(PrivateBus* bus) {
  if (bus->pid > 0) StopProgram(bus->pid);
  bus->pid = 0;
  if (!bus->dir.empty()) {
    unlink((bus->dir + "/bus").c_str());
    rmdir(bus->dir.c_str());
  }
  bus->dir.clear();
}

void StopRecordedServices(const std::string& root) {
  const std::string services = root + "/var/services";
  DIR* d = opendir(services.c_str());
  if (d == nullptr) return;
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".state") != 0) continue;
    const std::string state = ReadText(services + "/" + name);
    const std::string::size_type pid_at = state.find("pid=\"");
    const std::string::size_type start_at = state.find("start_time=\"");
    if (pid_at == std::string::npos || start_at == std::string::npos) continue;
    appliance::ProcessId process;
    process.pid = static_cast<pid_t>(strtol(state.c_str() + pid_at + 5, nullptr, 10));
    process.start_time = strtoull(state.c_str() + start_at + 12, nullptr, 10);
    // Only a group whose leader is still the recorded process is ours to end.
    if (appliance::ProcessAlive(process)) kill(-process.pid, SIGKILL);
  }
  closedir(d);
}

void RootTest::SetUp() {
  char dir[] = "/tmp/qiro-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  root_ = dir;
  ASSERT_EQ(Shell("cp -R '" QIRO_TEST_FIXTURE_DIR "/.' '" + root_ + "/'"), 0);
  setenv("QIRO_ROOT", root_.c_str(), 1);
  ClearLog();
}

void RootTest::TearDown() {
  // Stop what a test left running: every recorded service process group.
  StopRecordedServices(root_);
  Shell("rm -rf '" + root_ + "'");
  unsetenv("QIRO_ROOT");
}

void RootTest::Remove(const std::string& relative) { Shell("rm -rf '" + Path(relative) + "'"); }

}  // namespace testing_support
