// The service registry, usr/qiro/services.json, parsed and cached.
// Immutable once loaded; safe to share between threads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace appliance {

struct ServiceDefinition {
  std::string id;
  bool supported = true;
  bool user_controllable = true;
  bool one_click_enable = true;
  bool has_display_name = false;
  std::string display_name;
  int run_key = 2;
  int status = 2;
  std::vector<std::string> ports;
  std::vector<std::string> exec;  // empty: the service has no program
  // A systemd unit ("ssh.service") that provides the service; empty: none.
  // Every service operation of an entry with a unit goes to systemd.
  std::string unit;
};

struct Registry {
  Registry();
  // The index points into `services`: a copy would point into the original.
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  std::vector<ServiceDefinition> services;  // in file order
  // A service id's hash (FNV-1a: ids are short, and the table is built
  // from the registry's own file).
  struct IdHash {
    size_t operator()(std::string_view id) const {
      uint64_t hash = 14695981039346656037ull;
      for (const char c : id) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      return static_cast<size_t>(hash);
    }
  };
  // id -> position; the keys are the services' own ids, which stay put as
  // the vector is never resized once the index is built.
  std::unordered_map<std::string_view, size_t, IdHash> index;
  // Tells this registry apart from every other one this process made, also
  // from one made later at the same address.
  const uint64_t serial;
  // The service `id` names, or null; `id` is not copied. A library call
  // asks for its service several times over (a listing asks some ten
  // questions of each service in turn), so the calling thread keeps the
  // last one it found.
  const ServiceDefinition* Find(const char* id) const;
};

// A registry as a library call holds it. Within a request the calling
// thread keeps every registry it hands out until the request ends, and the
// handle only borrows it: every service call of every thread takes one,
// and a shared count that they all change is a cache line passed from core
// to core. Outside a request the handle shares ownership. A handle is for
// the call that took it; keep the registry beyond that as a shared_ptr.
class RegistryRef {
 public:
  RegistryRef() = default;
  explicit RegistryRef(const Registry* borrowed) : registry_(borrowed) {}
  explicit RegistryRef(std::shared_ptr<const Registry> owned)
      : owned_(std::move(owned)), registry_(owned_.get()) {}

  const Registry* get() const { return registry_; }
  const Registry& operator*() const { return *registry_; }
  const Registry* operator->() const { return registry_; }
  bool operator==(std::nullptr_t) const { return registry_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return registry_ != nullptr; }
  // A share of the registry's ownership (a count shared between threads).
  operator std::shared_ptr<const Registry>() const;  // NOLINT: callers that keep it

 private:
  std::shared_ptr<const Registry> owned_;  // empty when borrowed
  const Registry* registry_ = nullptr;
};

// The current registry, or null with `*error` set (kErrNotFound for a
// missing file, kErrMalformed for one without the registry's format).
// Every service operation asks for it, so the calling thread keeps it for
// the rest of its current check (CheckMark).
RegistryRef LoadRegistry(int* error);

// Whether `id` may name a file of the live state: [A-Za-z0-9_.-]+ and not
// "." or "..". The registry refuses other identifiers as malformed.
bool ValidServiceId(const std::string& id);

// Whether `name` is a service unit's name as systemd writes it: NAME.service
// (at most 255 bytes) where NAME is of [A-Za-z0-9:_.\-] and may hold one "@"
// followed by a non-empty instance. A template ("x@.service") is refused: it
// cannot be started.
bool ValidUnitName(const std::string& name);

}  // namespace appliance
