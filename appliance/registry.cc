#include "registry.h"

#include <json/value.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "json_file.h"
#include "key_value_file.h"
#include "last_error.h"
#include "parsed_cache.h"
#include "root.h"
#include "thread_state.h"

namespace appliance {
namespace {

bool ReadInt(const Json::Value& object, const char* name, int* out) {
  if (!object.isMember(name)) return true;
  if (!object[name].isInt()) return false;
  *out = object[name].asInt();
  return true;
}

bool ParseService(const Json::Value& object, ServiceDefinition* service) {
  if (!object.isObject() || !object["id"].isString()) return false;
  service->id = object["id"].asString();
  if (!ValidServiceId(service->id)) return false;
  if (object.isMember("display_name")) {
    if (!object["display_name"].isString()) return false;
    service->has_display_name = true;
    service->display_name = object["display_name"].asString();
  }
  if (object.isMember("unit")) {
    // A unit and a program of our own are two ways to run the service.
    if (!object["unit"].isString() || object.isMember("exec")) return false;
    service->unit = object["unit"].asString();
    if (!ValidUnitName(service->unit)) return false;
  }
  return ReadOptionalBool(object, "supported", &service->supported) &&
         ReadOptionalBool(object, "user_controllable", &service->user_controllable) &&
         ReadOptionalBool(object, "one_click_enable", &service->one_click_enable) &&
         ReadInt(object, "run_key", &service->run_key) &&
         ReadInt(object, "status", &service->status) &&
         ReadOptionalStrings(object, "ports", &service->ports) &&
         ReadOptionalStrings(object, "exec", &service->exec) &&
         !(object.isMember("exec") && service->exec.empty());
}

ParseResult ParseRegistry(const std::string& content) {
  Json::Value root;
  if (!ParseJsonStrict(content, &root) || !root.isArray()) return ParseResult{kErrMalformed, {}};
  auto registry = std::make_shared<Registry>();
  registry->services.reserve(root.size());
  for (const Json::Value& item : root) {
    ServiceDefinition service;
    if (!ParseService(item, &service)) return ParseResult{kErrMalformed, {}};
    registry->services.push_back(std::move(service));
    const std::string& id = registry->services.back().id;
    if (!registry->index.emplace(id, registry->services.size() - 1).second) {
      return ParseResult{kErrMalformed, {}};
    }
  }
  return ParseResult{0, registry};
}

}  // namespace

namespace {

std::atomic<uint64_t> g_registries{0};

// The definition the calling thread found last, and in which registry.
struct LastFound {
  uint64_t serial = 0;  // 0: none
  const ServiceDefinition* service = nullptr;
};

thread_local LastFound* t_last_found = nullptr;

}  // namespace

Registry::Registry() : serial(++g_registries) {}

const ServiceDefinition* Registry::Find(const char* id) const {
  if (id == nullptr) return nullptr;
  // The definition is read only while its registry (this one) is alive.
  LastFound& last = ThreadState(&t_last_found);
  if (last.serial == serial && strcmp(last.service->id.c_str(), id) == 0) return last.service;
  const auto it = index.find(std::string_view(id));
  if (it == index.end()) return nullptr;
  last.serial = serial;
  last.service = &services[it->second];
  return last.service;
}

namespace {

// The registry the calling thread looked up in its current check, and those
// it handed out earlier in its current request: a write or a lock begins a
// new check within a request, and a handle taken before must stay valid.
struct ThreadRegistries {
  std::string path;   // the registry's file under the current root
  bool kept = false;  // `current` holds for check `mark`
  uint64_t mark = 0;
  uint64_t request = 0;
  std::shared_ptr<const Registry> current;
  std::vector<std::shared_ptr<const Registry>> earlier;  // of request `request`
};

thread_local ThreadRegistries* t_registries = nullptr;

}  // namespace

RegistryRef::operator std::shared_ptr<const Registry>() const {
  if (owned_ != nullptr || registry_ == nullptr) return owned_;
  const ThreadRegistries& held = ThreadState(&t_registries);
  if (held.current.get() == registry_) return held.current;
  for (const auto& earlier : held.earlier) {
    if (earlier.get() == registry_) return earlier;
  }
  std::abort();  // a handle used outside the request that took it
}

RegistryRef LoadRegistry(int* error) {
  // Every service call looks the registry up: once per check of the calling
  // thread. A failure is not kept, so that each call reports it.
  ThreadRegistries& held = ThreadState(&t_registries);
  *error = 0;
  const uint64_t mark = CheckMark();
  // A check lies within one request (outside a request every call is a
  // check of its own), so the request is asked only when the check is new.
  if (!held.kept || held.mark != mark) {
    const uint64_t request = CurrentRequest();
    if (held.request != request) {
      held.earlier.clear();
      held.request = request;
    }
    auto loaded = LoadParsed<Registry>(KeptUnderRoot(&held.path, "/usr/qiro/services.json"),
                                       "registry", ParseRegistry, error);
    if (held.request != 0 && held.current != nullptr && held.current != loaded) {
      held.earlier.push_back(std::move(held.current));
    }
    held.current = std::move(loaded);
    held.kept = held.current != nullptr;
    held.mark = mark;
  }
  if (held.current == nullptr) return RegistryRef();
  return held.request != 0 ? RegistryRef(held.current.get()) : RegistryRef(held.current);
}

bool ValidServiceId(const std::string& id) {
  // The characters of a configuration key, which are safe in a file name too.
  return id != "." && id != ".." && id.size() <= 128 && ValidKey(id);
}

bool ValidUnitName(const std::string& name) {
  static const std::string kSuffix = ".service";
  if (name.size() <= kSuffix.size() || name.size() > 255 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  const std::string::size_type at = stem.find('@');
  if (at == 0 || (at != std::string::npos && at + 1 == stem.size())) return false;
  for (std::string::size_type i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '_' || c == '.' || c == '-' || c == '\\' ||
                    (c == '@' && i == at);
    if (!ok) return false;
  }
  return true;
}

}  // namespace appliance
