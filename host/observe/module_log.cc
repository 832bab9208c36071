/*
 * Diverts a thread's syslog lines into a list through a thread-local pointer to its innermost
 * capture, so no lock is needed. Took formats a line and passes it to TakeModuleLine; Report later
 * compares one check's lines with the previous check's.
 */
#include "module_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <algorithm>

namespace host {
namespace {

thread_local ModuleLogCapture* t_capture = nullptr;

// True when the calling thread takes its lines: then `format` is kept.
bool Took(int priority, const char* format, va_list args) {
  if (t_capture == nullptr) return false;
  char text[ModuleLogCapture::kMaxLineBytes];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  TakeModuleLine(priority, text);
  return true;
}

}  // namespace

void TakeModuleLine(int priority, std::string text) {
  ModuleLogCapture* capture = t_capture;
  // Past 64 lines the rest are dropped, yet Took still returns true, so they are not written
  // either.
  if (capture == nullptr || capture->lines_.size() >= ModuleLogCapture::kMaxLines) return;
  capture->lines_.emplace_back(priority, std::move(text));
}

ModuleLogCapture::ModuleLogCapture() : outer_(t_capture) { t_capture = this; }

ModuleLogCapture::~ModuleLogCapture() { t_capture = outer_; }

void WriteModuleLine(int priority, const std::string& text) {
  ModuleLogCapture* const capture = t_capture;
  // Detached during the call, or a syslog that asks QiroHostTakeModuleLine first would put the
  // line back into the capture.
  t_capture = nullptr;
  syslog(priority, "%s", text.c_str());
  t_capture = capture;
}

void QuietModuleLog::Report(const std::vector<ModuleLine>& lines) {
  std::vector<ModuleLine> now = lines;
  // binary_search needs sorted input; last_ is already sorted from the previous call. With last_
  // {A, B} and lines {C, B, B}, C is written, then a notice that A is gone.
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  for (const ModuleLine& line : now) {
    if (!std::binary_search(last_.begin(), last_.end(), line)) {
      write_(line.first, line.second);
    }
  }
  for (const ModuleLine& line : last_) {
    if (!std::binary_search(now.begin(), now.end(), line)) {
      write_(LOG_NOTICE, what_ + " no longer log: " + line.second);
    }
  }
  last_.swap(now);
}

}  // namespace host

extern "C" bool QiroHostTakeModuleLine(int priority, const char* format, va_list args) {
  return host::Took(priority, format, args);
}
