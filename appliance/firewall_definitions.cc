// The firewall library over usr/qiro/firewall/services.json: the service
// port definitions as linked records, and the rule reload. Enumerations of
// an unchanged file share one parse, so that an enumeration costs a cache
// lookup rather than a copy of every definition.
#include <json/value.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "faults.h"
#include "firewall_definitions.h"
#include "file_io.h"
#include "json_file.h"
#include "last_error.h"
#include "parsed_cache.h"
#include "qiro_firewall.h"
#include "root.h"
#include "string_list.h"
#include "text_field.h"

namespace {

constexpr uint64_t kBlockMagic = 0x51465744454653ULL;  // "QFWDEFS"

class Definitions;

// One definition as read from the file, before its port lists are made.
struct ParsedDefinition {
  QIRO_FW_SERVICE record;
  bool has_dst = false, has_src = false;  // absent lists stay null
  std::vector<std::string> dst, src;
};

// The records of one parse, linked and with their port lists, in one
// allocation: the header, then the records, so that the first record leads
// back to its owner.
struct Block {
  uint64_t magic;
  const Definitions* owner;
  QIRO_FW_SERVICE records[1];
};

std::atomic<long> g_outstanding{0};

// One parse of the definitions file. Every enumeration of this version of
// the file hands out the same read-only records and counts a reference; the
// parse stays alive while the cache or any enumeration holds it.
class Definitions {
 public:
  Definitions() = default;
  Definitions(const Definitions&) = delete;
  Definitions& operator=(const Definitions&) = delete;
  ~Definitions() {
    if (block_ == nullptr) return;
    for (size_t i = 0; i < count_; ++i) {
      QLIBCSzListFree(block_->records[i].pDstPorts);
      QLIBCSzListFree(block_->records[i].pSrcPorts);
    }
    free(block_);
  }

  // Links the parsed records into one block; false when memory runs out.
  bool Build(const std::vector<ParsedDefinition>& parsed) {
    count_ = parsed.size();
    if (count_ == 0) return true;
    block_ = static_cast<Block*>(
        calloc(1, offsetof(Block, records) + sizeof(QIRO_FW_SERVICE) * count_));
    if (block_ == nullptr) return false;
    block_->magic = kBlockMagic;
    block_->owner = this;
    for (size_t i = 0; i < count_; ++i) {
      const ParsedDefinition& definition = parsed[i];
      QIRO_FW_SERVICE& record = block_->records[i];
      record = definition.record;
      record.pNext = i + 1 < count_ ? &block_->records[i + 1] : nullptr;
      record.pDstPorts = definition.has_dst ? appliance::NewStringList(definition.dst) : nullptr;
      record.pSrcPorts = definition.has_src ? appliance::NewStringList(definition.src) : nullptr;
      if ((definition.has_dst && record.pDstPorts == nullptr) ||
          (definition.has_src && record.pSrcPorts == nullptr)) {
        return false;
      }
      by_id_.emplace(record.szId, &record);  // the first of equal ids wins, as a walk finds
    }
    return true;
  }

  QIRO_FW_SERVICE* First() const { return block_ != nullptr ? &block_->records[0] : nullptr; }
  size_t Count() const { return count_; }
  bool malformed = false;

  QIRO_FW_SERVICE* Find(const char* id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // An enumeration hands out the records: `self` is this parse's own owner.
  void Acquire(const std::shared_ptr<const Definitions>& self) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outstanding_++ == 0) keep_alive_ = self;
    ++g_outstanding;
  }

  void Release() const {
    std::shared_ptr<const Definitions> last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --g_outstanding;
      if (--outstanding_ == 0) last.swap(keep_alive_);
    }
    // `last` may be the final reference: this parse ends here, unlocked.
  }

  static const Definitions* OwnerOf(const QIRO_FW_SERVICE* first) {
    const Block* block = reinterpret_cast<const Block*>(reinterpret_cast<const char*>(first) -
                                                        offsetof(Block, records));
    return block->magic == kBlockMagic ? block->owner : nullptr;
  }

 private:
  Block* block_ = nullptr;
  size_t count_ = 0;
  std::unordered_map<std::string, QIRO_FW_SERVICE*> by_id_;
  mutable std::mutex mutex_;
  mutable long outstanding_ = 0;
  mutable std::shared_ptr<const Definitions> keep_alive_;
};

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
  *out = fallback ? 1 : 0;
  if (!object.isMember(name)) return true;
  if (!object[name].isBool()) return false;
  *out = object[name].asBool() ? 1 : 0;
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

bool ReadPorts(const Json::Value& object, const char* name, bool* present,
               std::vector<std::string>* out) {
  *present = object.isMember(name);
  if (!*present) return true;
  const Json::Value& list = object[name];
  if (!list.isArray()) return false;
  for (const Json::Value& port : list) {
    if (!port.isString()) return false;
    out->push_back(port.asString());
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
         ReadPorts(object, "dst_ports", &parsed->has_dst, &parsed->dst) &&
         ReadPorts(object, "src_ports", &parsed->has_src, &parsed->src);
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

}  // namespace

extern "C" {

int QIROFwServiceEnum(QIRO_FW_SERVICE** list) {
  if (list == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIROFwServiceEnum", nullptr)) return -1;
  int error = 0;
  const auto defs = appliance::LoadParsed<Definitions>(
      appliance::UnderRoot("/usr/qiro/firewall/services.json"), "firewall", ParseDefinitions,
      &error);
  if (defs == nullptr) {
    APPLIANCE_ERROR(error);
    return -1;
  }
  *list = defs->First();
  if (*list != nullptr) defs->Acquire(defs);
  if (defs->malformed) {
    // The definitions before the bad one are handed out; the caller frees them.
    APPLIANCE_ERROR(appliance::kErrMalformed);
    return -1;
  }
  // An empty file is a successful enumeration of nothing.
  return defs->Count() == 0 ? 1 : static_cast<int>(std::min<size_t>(defs->Count(), INT_MAX));
}

QIRO_FW_SERVICE* QIROFWServiceFind(QIRO_FW_SERVICE* list, const char* id) {
  if (list == nullptr || id == nullptr) return nullptr;
  const Definitions* owner = Definitions::OwnerOf(list);
  if (owner != nullptr && owner->First() == list) return owner->Find(id);
  for (QIRO_FW_SERVICE* record = list; record != nullptr; record = record->pNext) {
    if (strcmp(record->szId, id) == 0) return record;
  }
  return nullptr;
}

void QIROFwServiceFree(QIRO_FW_SERVICE* list) {
  if (list == nullptr) return;
  const Definitions* owner = Definitions::OwnerOf(list);
  if (owner != nullptr) owner->Release();
}

int QIROFwRuleHup(void) {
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

long OutstandingFirewallEnumerations() { return g_outstanding.load(); }

}  // namespace appliance
