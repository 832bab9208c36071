// Shared test support: a temporary copy of the fixture appliance root, a
// capture of the system log, and calls of the module's entry functions with
// real request and response objects.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "qiro_webapi.h"

namespace testing_support {

// Lines written to syslog by this process since the last ClearLog().
std::vector<std::string> CapturedLog();
void ClearLog();
// True when some captured line matches `pattern` (an ECMAScript regex, whole line).
bool LogHas(const std::string& pattern);
// The syslog priority (LOG_ERR, ...) of the first captured line that matches
// `pattern`, or -1 when none does.
int LogPriority(const std::string& pattern);

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// Runs a shell command line of the test's own making; its exit status.
int Shell(const std::string& command);

Json::Value ParseJson(const std::string& text);

// A JSON answer as the host would encode it, from an entry function call.
struct CallResult {
  QIRO::APIResponse::State state = QIRO::APIResponse::State::kNone;
  Json::Value data;
  int code = 0;
  Json::Value detail;
  int extra_answers = 0;
};

CallResult CallEntry(QIRO_API_ENTRY_FUNC entry, const std::map<std::string, std::string>& params);
CallResult CallEntryJson(QIRO_API_ENTRY_FUNC entry, const std::map<std::string, Json::Value>& params);

// A program started by a test (a server, usually): its process id, and the
// first line it wrote to standard output.
struct Started {
  pid_t pid = 0;  // 0 when it ended, or wrote no line within the time given
  std::string first_line;
  int exit_status = -1;  // when it ended before writing a line
};

// In a forked child: runs argv[0] with `argv`; exits 127 when it cannot.
[[noreturn]] void ExecOrExit(const std::vector<std::string>& argv);

// A token file's token: its text without the trailing newlines.
std::string ReadToken(const std::string& path);

// Starts argv[0] with `argv`, standard error to `err_path`, and waits at
// most `seconds` for its first line of output.
Started StartProgram(const std::vector<std::string>& argv, const std::string& err_path,
                     int seconds = 20);

// Starts argv[0] with `argv`, its output thrown away, and returns at once:
// the child's pid, or -1 when it cannot fork.
pid_t SpawnQuietly(const std::vector<std::string>& argv);

// Sends `signal` to `pid` and waits at most `seconds` for it to end. A
// program that does not end is killed and the test fails, so a lost signal
// costs seconds rather than the whole test run; either way what is left in
// its process group is killed. Its exit status; -1 when it ended by a
// signal.
int StopProgram(pid_t pid, int signal = SIGTERM, int seconds = 5);

// A private bus daemon standing in for the system bus: it listens on
// DIR/bus in a new folder under /tmp, and DBUS_SYSTEM_BUS_ADDRESS names it.
struct PrivateBus {
  std::string dir;
  std::string address;
  pid_t pid = 0;  // 0 when dbus-daemon did not start listening
};
// Starts one in a new folder named after `prefix`.
PrivateBus StartPrivateBus(const std::string& prefix);
// Stops it (when it runs) and removes its folder.
void StopPrivateBus(PrivateBus* bus);

// Kills the process group of every service whose state under `root`
// records a process that still runs (the daemons a test had started).
void StopRecordedServices(const std::string& root);

// A fixture owning a fresh copy of tests/fixtures/root as QIRO_ROOT, removed
// afterwards, with any service process it started stopped.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  void Write(const std::string& relative, const std::string& content) {
    WriteText(Path(relative), content);
  }
  std::string Read(const std::string& relative) const { return ReadText(Path(relative)); }
  void SetFaults(const std::string& rules) { Write("faults", rules); }
  void Remove(const std::string& relative);

  std::string root_;
};

}  // namespace testing_support
