// Shared test support: a temporary copy of the fixture appliance root, a
// capture of the system log, and calls of the module's entry functions with
// real request and response objects.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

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
