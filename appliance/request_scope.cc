// The request scopes the host opens around module calls, and the root and
// texts it asks about: the stand-in's side of qiro_request.h.
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "no_wait.h"
#include "qiro_request.h"
#include "request_context.h"
#include "root.h"

namespace appliance {
namespace {

// Room for one scope, kept by the thread once made: every request opens a
// scope, and the room of the last one serves the next.
struct ScopeRoom {
  alignas(ScopedRequestLanguage) unsigned char bytes[sizeof(ScopedRequestLanguage)];
  ScopedRequestLanguage* scope = nullptr;  // the scope open in it, if any

  void Open(const std::string& lang) { scope = new (bytes) ScopedRequestLanguage(lang); }
  void Close() {
    scope->~ScopedRequestLanguage();
    scope = nullptr;
  }
};

// The calling thread's scopes: the first `open` rooms hold the open ones,
// innermost last. A handle is a scope's place in this stack, counted from 1.
struct Scopes {
  std::vector<std::unique_ptr<ScopeRoom>> rooms;
  size_t open = 0;

  Scopes() = default;
  Scopes(const Scopes&) = delete;
  Scopes& operator=(const Scopes&) = delete;
  // A thread that ends with scopes open closes them, innermost first.
  ~Scopes() { CloseFrom(0); }

  void CloseFrom(size_t depth) {
    // Innermost first, so each restores the language of the one around it.
    while (open > depth) rooms[--open]->Close();
  }
};

thread_local Scopes t_scopes;

}  // namespace
}  // namespace appliance

extern "C" {

int QiroRequestBegin(const char* lang, size_t length) {
  appliance::Scopes& scopes = appliance::t_scopes;
  try {
    const std::string requested = lang != nullptr ? std::string(lang, length) : std::string();
    if (scopes.open == scopes.rooms.size()) {
      scopes.rooms.push_back(std::make_unique<appliance::ScopeRoom>());
    }
    scopes.rooms[scopes.open]->Open(requested);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return static_cast<int>(++scopes.open);
}

void QiroRequestEnd(int handle) {
  appliance::Scopes& scopes = appliance::t_scopes;
  if (handle <= 0 || static_cast<size_t>(handle) > scopes.open) return;
  scopes.CloseFrom(static_cast<size_t>(handle) - 1);
}

size_t QiroSystemRoot(char* buffer, size_t size) {
  const std::string root = appliance::RootDir();
  if (buffer != nullptr && size > root.size()) memcpy(buffer, root.c_str(), root.size() + 1);
  return root.size();
}

void QiroNoWaitBegin(void) { appliance::BeginNoWait(); }

int QiroNoWaitRefused(void) { return appliance::NoWaitRefused() ? 1 : 0; }

int QiroNoWaitEnd(void) { return appliance::EndNoWait() ? 1 : 0; }

int QiroUiHasTexts(const char* lang, size_t length) {
  return lang != nullptr && appliance::HasModuleTexts(std::string(lang, length)) ? 1 : 0;
}

}  // extern "C"
