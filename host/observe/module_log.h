// The lines the modules (and the system libraries) write with syslog(3), and
// a way for the host to take them on one thread instead of letting them out.
// The watcher's checks run the same calls again and again: a failure that
// persists would be logged at every check, so the watcher takes the lines of
// each check and writes only what changed. The program's own syslog
// (cli/syslog_hook.cc, exported so that a module's calls resolve to it)
// offers every line to QiroHostTakeModuleLine first; off a taking thread
// lines go on to the C library unchanged.
//
// Every function is safe from any thread; a capture belongs to the thread
// that made it.
#pragma once

#include <stdarg.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A module's line: its syslog priority and its text.
using ModuleLine = std::pair<int, std::string>;

// Keeps `text` in the calling thread's capture, if it has one with room.
void TakeModuleLine(int priority, std::string text);

// While one exists, the calling thread's syslog lines are kept here instead
// of written (at most kMaxLines of at most kMaxLineBytes each). Captures do
// not nest: an inner one takes over until it ends.
class ModuleLogCapture {
 public:
  static constexpr size_t kMaxLines = 64;
  static constexpr size_t kMaxLineBytes = 2048;
  ModuleLogCapture();
  ~ModuleLogCapture();
  ModuleLogCapture(const ModuleLogCapture&) = delete;
  ModuleLogCapture& operator=(const ModuleLogCapture&) = delete;

  const std::vector<ModuleLine>& Lines() const { return lines_; }

 private:
  friend void TakeModuleLine(int priority, std::string text);
  std::vector<ModuleLine> lines_;
  ModuleLogCapture* outer_;
};

// Writes a line as syslog would have, past any capture.
void WriteModuleLine(int priority, const std::string& text);

// Where a line goes: WriteModuleLine, or a test's collector.
using ModuleLineWriter = std::function<void(int priority, const std::string& text)>;

// Keeps the lines of repeated checks quiet: Report writes, of the lines one
// check took, those the check before did not write, and a line naming each
// that it wrote before and that has now gone. Not thread-safe: one check at
// a time.
class QuietModuleLog {
 public:
  // `what` names the checks in the line that says a line has gone.
  QuietModuleLog(std::string what, ModuleLineWriter write)
      : what_(std::move(what)), write_(std::move(write)) {}
  void Report(const std::vector<ModuleLine>& lines);

 private:
  const std::string what_;
  const ModuleLineWriter write_;
  std::vector<ModuleLine> last_;
};

}  // namespace host

// True when the calling thread takes its module lines: the line is then
// kept in its capture and must not be written.
extern "C" bool QiroHostTakeModuleLine(int priority, const char* format, va_list args);
