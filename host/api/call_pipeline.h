// The one way a call is answered, whoever asks: the HTTP route, the command
// line, the watcher and the interface guard alike. A decoded call walks
//
//   resolve its method row (once; the call carries it from here on)
//   → authorize (role and verb, roles.h)
//   → open the request scope (the language, one snapshot of the system)
//   → call the module's entry function
//   → build the envelope ({"success":...,"data"|"error":...})
//   → tell the observers (activity record, metrics, access and audit lines)
//
// and the envelope is returned to the caller, which only encodes it. A
// pipeline is immutable once made; its observers are borrowed and must
// outlive it. Safe from several threads at once when its observers are.
#pragma once

#include <json/value.h>

#include <chrono>
#include <string>
#include <vector>

#include "dispatch.h"
#include "module_loader.h"
#include "roles.h"

namespace host {

// Who asks, and how.
struct Origin {
  // The command line's and the server's own calls are not checked: they are
  // the administrator's.
  bool checked = false;
  Role role = Role::kAdmin;
  std::string verb = "POST";  // the HTTP verb
  std::string client;         // the peer's address; "" when not over HTTP
  std::string user;           // the principal's user (http_routes.h's Principal::user)
  std::string path;           // the HTTP path, for access lines
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// What the observers are told of each call answered.
struct CallEvent {
  const Origin& origin;
  const ApiCall& call;         // api "" when the request could not be decoded
  const MethodRow* row;        // null when the call names no loaded method
  const Json::Value& outline;  // the answer without "data"
  double seconds;              // from the request's start to this answer
};

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // Called on the calling thread once the call's answer is made; must not
  // throw.
  virtual void OnCall(const CallEvent& event) = 0;
};

// The answer as observers read it: its members but "data", which only the
// client needs and which may be large.
Json::Value Outline(const Json::Value& answer);

class CallPipeline {
 public:
  explicit CallPipeline(const ModuleSet& modules, std::vector<CallObserver*> observers = {});

  const ModuleSet& modules() const { return modules_; }

  // Answers the decoded `call` for `origin`; a 405's Allow value goes to
  // `*allow` when not null. The answer is the module's envelope or a host
  // error (404 for an unknown row, 403/405 from the role check, 500 when the
  // module throws or answers other than once).
  Json::Value Run(const ApiCall& call, const Origin& origin, std::string* allow = nullptr) const;

  // A request that could not be decoded into a call: `error` is its answer,
  // told to the observers as a call of no API.
  Json::Value Refuse(Json::Value error, const Origin& origin) const;

 private:
  void Tell(const Origin& origin, const ApiCall& call, const MethodRow* row,
            const Json::Value& answer) const;

  const ModuleSet& modules_;
  const std::vector<CallObserver*> observers_;
};

}  // namespace host
