// The firewall library over usr/qiro/firewall/services.json: the service
// port definitions as linked records, and the rule reload; or, when the
// root's etc/backends.conf says firewall="firewalld", firewalld's services and
// the zone the server owns (live/firewalld.h). Enumerations of
// an unchanged file share one parse, so that an enumeration costs a cache
// lookup rather than a copy of every definition. Handed-out lists are
// tracked by pointer in a registry (HandedOut).
#include <json/value.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "faults.h"
#include "backends.h"
#include "firewall_definitions.h"
#include "file_io.h"
#include "json_file.h"
#include "last_error.h"
#include "live/firewall_rules.h"
#include "live/firewalld.h"
#include "no_wait.h"
#include "mutex.h"
#include "parsed_cache.h"
#include "qiro_firewall.h"
#include "root.h"
#include "string_list.h"
#include "text_field.h"
#include "thread_state.h"

namespace {

// One definition as read from the file, before its port lists are made.
struct ParsedDefinition {
  QIRO_FW_SERVICE record;
  bool has_dst = false, has_src = false;  // absent lists stay null
  std::vector<std::string> dst, src;
};

// One parse of the definitions file: the records, linked, with their port
// lists. Every enumeration of this version of the file hands out the same
// read-only records; the parse stays alive while the cache or any
// enumeration holds it.
std::atomic<long> g_live_parses{0};  // Definitions alive, for LiveFirewallParses

class Definitions {
 public:
  Definitions() { g_live_parses.fetch_add(1, std::memory_order_relaxed); }
  Definitions(const Definitions&) = delete;
  Definitions& operator=(const Definitions&) = delete;
  ~Definitions() {
    g_live_parses.fetch_sub(1, std::memory_order_relaxed);
    for (QIRO_FW_SERVICE& record : records_) {
      QLIBCSzListFree(record.pDstPorts);
      QLIBCSzListFree(record.pSrcPorts);
    }
  }

  // Links the parsed records; false when memory runs out.
  bool Build(const std::vector<ParsedDefinition>& parsed) {
    records_.resize(parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
      const ParsedDefinition& definition = parsed[i];
      QIRO_FW_SERVICE& record = records_[i];
      record = definition.record;
      record.pNext = i + 1 < records_.size() ? &records_[i + 1] : nullptr;
      record.pDstPorts = definition.has_dst ? appliance::NewStringList(definition.dst) : nullptr;
      record.pSrcPorts = definition.has_src ? appliance::NewStringList(definition.src) : nullptr;
      if ((definition.has_dst && record.pDstPorts == nullptr) ||
          (definition.has_src && record.pSrcPorts == nullptr)) {
        return false;
      }
    }
    IndexIds();
    return true;
  }

  QIRO_FW_SERVICE* First() const {
    return records_.empty() ? nullptr : const_cast<QIRO_FW_SERVICE*>(&records_[0]);
  }
  size_t Count() const { return records_.size(); }
  bool malformed = false;

  QIRO_FW_SERVICE* Find(const char* id) const {
    if (slots_.empty()) return nullptr;
    const uint32_t hash = HashId(id);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.index == 0) return nullptr;
      const QIRO_FW_SERVICE& record = records_[slot.index - 1];
      if (slot.hash == hash && strcmp(record.szId, id) == 0) {
        return const_cast<QIRO_FW_SERVICE*>(&record);
      }
    }
  }

 private:
  // FNV-1a over the identifier's bytes.
  static uint32_t HashId(const char* id) {
    uint32_t hash = 2166136261u;
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(id); *at != 0; ++at) {
      hash = (hash ^ *at) * 16777619u;
    }
    return hash;
  }

  // The records by identifier, the first of equal ones winning, as a walk
  // finds; the table is at most half full, so that every search ends at an
  // empty slot.
  void IndexIds() {
    if (records_.empty()) return;
    size_t size = 2;
    while (size < 2 * records_.size()) size *= 2;
    slots_.assign(size, Slot{});
    const size_t mask = size - 1;
    for (size_t i = 0; i < records_.size(); ++i) {
      const uint32_t hash = HashId(records_[i].szId);
      for (size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots_[at];
        if (slot.index == 0) {
          slot = Slot{hash, static_cast<uint32_t>(i + 1)};
          break;
        }
        if (slot.hash == hash && strcmp(records_[slot.index - 1].szId, records_[i].szId) == 0) {
          break;
        }
      }
    }
  }

  std::vector<QIRO_FW_SERVICE> records_;  // never resized after Build
  // Open addressing over the records' identifiers: a slot holds an
  // identifier's hash and its record's index + 1 (0: an empty slot). A
  // search reads its slots and the record it finds, where a node-based map
  // also reads a bucket and a node.
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = 0;
  };
  std::vector<Slot> slots_;
};

// The lists handed out and not yet freed, by their first record: a list is
// known by looking its pointer up here, never by reading memory around it,
// so that a list the library did not make is refused. Enumerations of one
// parse share a first record and are counted. A leaf lock.
//
// A thread also keeps the lists it enumerated and has not freed (ThreadLists),
// with the state it shares with the registry, so that its searches need no
// lock: a list is valid there while the shared count says it is handed out,
// which a free on any thread lowers.
class HandedOut {
 public:
  // One list's state: the parse, and how many of its enumerations are not
  // freed. The parse does not change while the state lives.
  struct Handed {
    explicit Handed(std::shared_ptr<const Definitions> parse) : defs(std::move(parse)) {}
    const std::shared_ptr<const Definitions> defs;
    std::atomic<long> count{0};
  };

  std::shared_ptr<Handed> Add(const std::shared_ptr<const Definitions>& defs) {
    qiro::MutexLock lock(&mu_);
    return AddLocked(defs);
  }
  // Add when the lock is free at once (no-wait mode); null otherwise.
  std::shared_ptr<Handed> TryAdd(const std::shared_ptr<const Definitions>& defs) {
    if (!mu_.TryLock()) return nullptr;
    std::shared_ptr<Handed> entry = AddLocked(defs);
    mu_.Unlock();
    return entry;
  }

  // Whether `first` is a list handed out and not yet freed; sets `*found`
  // to its definition `id` (null when it has none). The parse is searched
  // under the lock, which keeps it alive, rather than copied out of it.
  bool FindDefinition(const QIRO_FW_SERVICE* first, const char* id, QIRO_FW_SERVICE** found) {
    qiro::MutexLock lock(&mu_);
    const auto it = lists_.find(first);
    if (it == lists_.end()) return false;
    *found = it->second->defs->Find(id);
    return true;
  }

  // False for a pointer not handed out (or already freed as often as handed).
  bool Remove(const QIRO_FW_SERVICE* first) {
    std::shared_ptr<Handed> last;  // may end the parse, after unlocking
    qiro::MutexLock lock(&mu_);
    const auto it = lists_.find(first);
    if (it == lists_.end()) return false;
    --total_;
    if (it->second->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      last.swap(it->second);
      lists_.erase(it);
    }
    return true;
  }

  long Total() {
    qiro::MutexLock lock(&mu_);
    return total_;
  }

 private:
  std::shared_ptr<Handed> AddLocked(const std::shared_ptr<const Definitions>& defs)
      REQUIRES(mu_) {
    std::shared_ptr<Handed>& entry = lists_[defs->First()];
    if (entry == nullptr) entry = std::make_shared<Handed>(defs);
    entry->count.fetch_add(1, std::memory_order_release);
    ++total_;
    return entry;
  }

  qiro::Mutex mu_;  // a leaf: nothing is taken while it is held
  std::unordered_map<const QIRO_FW_SERVICE*, std::shared_ptr<Handed>> lists_ GUARDED_BY(mu_);
  long total_ GUARDED_BY(mu_) = 0;
};

HandedOut& TheHandedOut() {
  static HandedOut* handed_out = new HandedOut;  // outlives every thread that may free
  return *handed_out;
}

// The lists the calling thread enumerated and has not freed on it: a few at
// most (a request holds one).
struct ThreadLists {
  struct Held {
    const QIRO_FW_SERVICE* first;
    std::shared_ptr<HandedOut::Handed> handed;
    long count;  // enumerations of this thread not freed on it
  };
  std::vector<Held> held;

  Held* Find(const QIRO_FW_SERVICE* first) {
    for (Held& entry : held) {
      if (entry.first == first) return &entry;
    }
    return nullptr;
  }
};

thread_local ThreadLists* t_lists = nullptr;

ThreadLists& TheThreadLists() { return appliance::ThreadState(&t_lists); }

bool ReadText(const Json::Value& object, const char* name, char* out, size_t size) {
  if (!object.isMember(name)) return true;
  if (!object[name].isString()) return false;
  appliance::CopyTextCut(object[name].asString(), out, size);
  return true;
}

bool ReadServiceString(const Json::Value& object, const char* name, SERVICE_STRING* out) {
  if (!object.isMember(name)) return true;
  const Json::Value& ref = object[name];
  if (!ref.isObject()) return false;
  return ReadText(ref, "module", out->szModule, sizeof(out->szModule)) &&
         ReadText(ref, "section", out->szSection, sizeof(out->szSection)) &&
         ReadText(ref, "key", out->szKey, sizeof(out->szKey)) &&
         ReadText(ref, "text", out->szText, sizeof(out->szText)) &&
         ReadText(ref, "extra", out->szExtra, sizeof(out->szExtra));
}

bool ReadFlag(const Json::Value& object, const char* name, bool fallback, int32_t* out) {
  bool flag = fallback;
  if (!appliance::ReadOptionalBool(object, name, &flag)) return false;
  *out = flag ? 1 : 0;
  return true;
}

bool ReadProtocols(const Json::Value& object, const char* name, int32_t* out) {
  *out = 0;
  if (!object.isMember(name)) return true;
  const Json::Value& list = object[name];
  if (!list.isArray()) return false;
  for (const Json::Value& word : list) {
    if (!word.isString()) return false;
    const std::string text = word.asString();
    if (text == "tcp") {
      *out |= QIRO_FW_PROTO_TCP;
    } else if (text == "udp") {
      *out |= QIRO_FW_PROTO_UDP;
    } else if (text == "icmp") {
      *out |= QIRO_FW_PROTO_ICMP;
    } else {
      return false;
    }
  }
  return true;
}

bool ParseDefinition(const Json::Value& object, ParsedDefinition* parsed) {
  QIRO_FW_SERVICE& record = parsed->record;
  memset(&record, 0, sizeof(record));
  if (!object.isObject() || !object["id"].isString()) return false;
  appliance::CopyTextCut(object["id"].asString(), record.szId, sizeof(record.szId));
  return ReadFlag(object, "listed", true, &record.bListed) &&
         ReadFlag(object, "port_forward", false, &record.bPortForward) &&
         ReadServiceString(object, "name", &record.stName) &&
         ReadServiceString(object, "desc", &record.stDesc) &&
         ReadProtocols(object, "dst_proto", &record.nDstProto) &&
         ReadProtocols(object, "src_proto", &record.nSrcProto) &&
         appliance::ReadOptionalStrings(object, "dst_ports", &parsed->dst, &parsed->has_dst) &&
         appliance::ReadOptionalStrings(object, "src_ports", &parsed->src, &parsed->has_src);
}

appliance::ParseResult ParseDefinitions(const std::string& content) {
  Json::Value root;
  if (!appliance::ParseJsonStrict(content, &root) || !root.isArray()) {
    return appliance::ParseResult{appliance::kErrMalformed, {}};
  }
  std::vector<ParsedDefinition> parsed;
  bool malformed = false;
  for (const Json::Value& item : root) {
    ParsedDefinition definition;
    if (!ParseDefinition(item, &definition)) {
      malformed = true;
      break;
    }
    parsed.push_back(std::move(definition));
  }
  auto defs = std::make_shared<Definitions>();
  if (!defs->Build(parsed)) {
    return appliance::ParseResult{appliance::kErrNoMemory, {}};
  }
  defs->malformed = malformed;
  return appliance::ParseResult{0, defs};
}

// One of firewalld's services as a definition: its ports and source ports
// with their protocol words (those of the services it includes too, as
// firewalld opens them together), ICMP when it names the protocol, its short
// name and description as texts. Ports of other protocols (sctp, dccp) have
// no protocol bit here and are left out.
ParsedDefinition FromFirewalld(const appliance::live::FirewalldService& service,
                               const appliance::live::FirewalldServices& all) {
  ParsedDefinition parsed;
  QIRO_FW_SERVICE& record = parsed.record;
  memset(&record, 0, sizeof(record));
  appliance::CopyTextCut(service.name, record.szId, sizeof(record.szId));
  record.bListed = 1;
  appliance::CopyTextCut(service.short_name, record.stName.szText, sizeof(record.stName.szText));
  appliance::CopyTextEllipsis(service.description, record.stDesc.szText,
                              sizeof(record.stDesc.szText));
  auto add = [](const std::vector<std::pair<std::string, std::string>>& from, int32_t* proto,
                std::vector<std::string>* ports, bool* has) {
    for (const auto& [port, protocol] : from) {
      const int32_t bit = protocol == "tcp" ? QIRO_FW_PROTO_TCP
                          : protocol == "udp" ? QIRO_FW_PROTO_UDP
                                              : 0;
      if (bit == 0) continue;
      *proto |= bit;
      if (std::find(ports->begin(), ports->end(), port) == ports->end()) ports->push_back(port);
      *has = true;
    }
  };
  // The service and what it includes, each once (includes may form loops).
  std::vector<const appliance::live::FirewalldService*> taken{&service};
  for (size_t i = 0; i < taken.size() && taken.size() < 64; ++i) {
    for (const std::string& name : taken[i]->includes) {
      for (const auto& other : all) {
        if (other.name == name && std::find(taken.begin(), taken.end(), &other) == taken.end()) {
          taken.push_back(&other);
        }
      }
    }
  }
  for (const appliance::live::FirewalldService* s : taken) {
    add(s->ports, &record.nDstProto, &parsed.dst, &parsed.has_dst);
    add(s->source_ports, &record.nSrcProto, &parsed.src, &parsed.has_src);
    for (const std::string& protocol : s->protocols) {
      if (protocol == "icmp" || protocol == "ipv6-icmp") record.nDstProto |= QIRO_FW_PROTO_ICMP;
    }
  }
  return parsed;
}

// firewalld's services as definitions, built once per version of them.
std::shared_ptr<const Definitions> LiveDefinitions(const appliance::Backends& backends,
                                                   int* error) {
  static qiro::Mutex mu;  // a leaf, taken after none of the library's locks
  static std::shared_ptr<const Definitions>* built = new std::shared_ptr<const Definitions>;
  static uint64_t built_generation = 0;
  uint64_t generation = 0;
  std::string text;
  if ((*error = appliance::RefuseWait("firewalld", "services")) != 0) return nullptr;
  const auto services = appliance::live::Services(appliance::live::FirewalldServiceDirs(backends),
                                                  &generation, &text);
  if (services == nullptr) {
    appliance::RecordErrorText(appliance::kErrService, text, __FILE__, __LINE__);
    *error = appliance::kErrService;
    return nullptr;
  }
  qiro::MutexLock lock(&mu);
  if (*built != nullptr && built_generation == generation) return *built;
  std::vector<ParsedDefinition> parsed;
  parsed.reserve(services->size());
  for (const auto& service : *services) parsed.push_back(FromFirewalld(service, *services));
  auto defs = std::make_shared<Definitions>();
  if (!defs->Build(parsed)) {
    *error = appliance::kErrNoMemory;
    APPLIANCE_ERROR(*error);
    return nullptr;
  }
  *built = defs;
  built_generation = generation;
  return defs;
}

}  // namespace

extern "C" {

int QIROFwServiceEnum(QIRO_FW_SERVICE** list) {
  if (list == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIROFwServiceEnum", nullptr)) return -1;
  appliance::Backends backends;
  int error = appliance::ReadBackends(&backends);
  if (error != 0) return -1;
  const auto defs =
      backends.firewalld
          ? LiveDefinitions(backends, &error)
          : appliance::LoadParsed<Definitions>(
                appliance::UnderRoot("/usr/qiro/firewall/services.json"), "firewall",
                ParseDefinitions, &error);
  if (defs == nullptr) {
    if (!backends.firewalld) APPLIANCE_ERROR(error);
    return -1;
  }
  *list = defs->First();
  if (*list != nullptr) {
    std::shared_ptr<HandedOut::Handed> handed =
        appliance::NoWait() ? TheHandedOut().TryAdd(defs) : TheHandedOut().Add(defs);
    if (handed == nullptr) {
      *list = nullptr;
      appliance::RefuseWait("lock", "firewall definitions");
      return -1;
    }
    ThreadLists& lists = TheThreadLists();
    // Lists freed on other threads go, so that they do not keep their parse.
    lists.held.erase(std::remove_if(lists.held.begin(), lists.held.end(),
                                    [](const ThreadLists::Held& entry) {
                                      return entry.handed->count.load(
                                                 std::memory_order_acquire) == 0;
                                    }),
                     lists.held.end());
    ThreadLists::Held* held = lists.Find(*list);
    if (held == nullptr) {
      lists.held.push_back(ThreadLists::Held{*list, std::move(handed), 1});
    } else {
      held->handed = std::move(handed);  // the state of the newest enumeration
      ++held->count;
    }
  }
  if (defs->malformed) {
    // The definitions before the bad one are handed out; the caller frees them.
    APPLIANCE_ERROR(appliance::kErrMalformed);
    return -1;
  }
  // An empty file is a successful enumeration of nothing.
  return defs->Count() == 0 ? 1 : static_cast<int>(std::min<size_t>(defs->Count(), INT_MAX));
}

QIRO_FW_SERVICE* QIROFWServiceFind(QIRO_FW_SERVICE* list, const char* id) {
  if (list == nullptr || id == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return nullptr;
  }
  // A list of this thread's that no thread has freed is searched without the
  // registry's lock.
  ThreadLists::Held* held = TheThreadLists().Find(list);
  if (held != nullptr && held->handed->count.load(std::memory_order_acquire) > 0) {
    return held->handed->defs->Find(id);
  }
  QIRO_FW_SERVICE* found = nullptr;
  if (!TheHandedOut().FindDefinition(list, id, &found)) {
    appliance::RecordErrorText(appliance::kErrBadArgument,
                               "QIROFWServiceFind: not a list handed out by QIROFwServiceEnum",
                               __FILE__, __LINE__);
    return nullptr;
  }
  return found;
}

void QIROFwServiceFree(QIRO_FW_SERVICE* list) {
  if (list == nullptr) return;
  ThreadLists& lists = TheThreadLists();
  ThreadLists::Held* held = lists.Find(list);
  if (held != nullptr && --held->count == 0) {
    *held = std::move(lists.held.back());
    lists.held.pop_back();
  }
  if (!TheHandedOut().Remove(list)) {
    appliance::RecordErrorText(appliance::kErrBadArgument,
                               "QIROFwServiceFree: not a list handed out by QIROFwServiceEnum",
                               __FILE__, __LINE__);
  }
}

int QIROFwRuleHup(void) {
  if (APPLIANCE_FAULT("QIROFwRuleHup", nullptr)) return -1;
  if (appliance::live::FirewallIsLive()) return appliance::live::SyncFirewall() == 0 ? 0 : -1;
  char stamp[64];
  const time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &parts);
  const int code = appliance::AppendLine(
      appliance::UnderRoot("/var/log/firewall-reload.log"), std::string(stamp) + " reload");
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

}  // extern "C"

namespace appliance {

long OutstandingFirewallEnumerations() { return TheHandedOut().Total(); }

long LiveFirewallParses() { return g_live_parses.load(std::memory_order_relaxed); }

}  // namespace appliance
