// The request scopes the host opens around module calls, and the root and
// texts it asks about: the stand-in's side of qiro_request.h.
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "qiro_request.h"
#include "request_context.h"
#include "root.h"

namespace appliance {
namespace {

// The calling thread's open scopes, innermost last. A handle is a scope's
// place in this stack, counted from 1.
thread_local std::vector<std::unique_ptr<ScopedRequestLanguage>> t_scopes;

}  // namespace
}  // namespace appliance

extern "C" {

int QiroRequestBegin(const char* lang, size_t length) {
  try {
    const std::string requested = lang != nullptr ? std::string(lang, length) : std::string();
    appliance::t_scopes.push_back(std::make_unique<appliance::ScopedRequestLanguage>(requested));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return static_cast<int>(appliance::t_scopes.size());
}

void QiroRequestEnd(int handle) {
  auto& scopes = appliance::t_scopes;
  if (handle <= 0 || static_cast<size_t>(handle) > scopes.size()) return;
  // Innermost first, so each restores the language of the one around it.
  while (scopes.size() >= static_cast<size_t>(handle)) scopes.pop_back();
}

size_t QiroSystemRoot(char* buffer, size_t size) {
  const std::string root = appliance::RootDir();
  if (buffer != nullptr && size > root.size()) memcpy(buffer, root.c_str(), root.size() + 1);
  return root.size();
}

int QiroUiHasTexts(const char* lang, size_t length) {
  return lang != nullptr && appliance::HasModuleTexts(std::string(lang, length)) ? 1 : 0;
}

}  // extern "C"
