// The firewall library over usr/qiro/firewall/services.json: the service
// port definitions as linked records, and the rule reload.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <json/value.h>

#include <memory>
#include <vector>

#include "faults.h"
#include "file_io.h"
#include "json_file.h"
#include "last_error.h"
#include "parsed_cache.h"
#include "qiro_firewall.h"
#include "root.h"
#include "text_field.h"

namespace {

// The parsed file: the definitions that parse, and whether one did not
// (the enumeration then fails after handing out those before it).
struct Definitions {
  // Index i means the same definition in this vector and the four below, so an entry must be added
  // to all of them or to none.
  std::vector<QIRO_FW_SERVICE> records;  // pNext and the port lists unset
  std::vector<std::vector<std::string>> dst_ports, src_ports;
  // Tells an absent port list from an empty one: absent ends as a null pointer in the record,
  // while "[]" ends as an allocated list with no entries.
  std::vector<bool> has_dst, has_src;
  bool malformed = false;
};

// An absent member succeeds and leaves `out` untouched, so the caller must have zeroed it for the
// text to read as empty. A member that is not a string fails.
bool ReadText(const Json::Value& object, const char* name, char* out, size_t size) {
  if (!object.isMember(name)) return true;
  if (!object[name].isString()) return false;
  appliance::CopyTextCut(object[name].asString(), out, size);
  return true;
}

// Stops at the first bad text and may leave `out` half filled; ParseDefinition then drops the
// whole record.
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

// The fallback is stored before any check, so an absent "listed" gives 1 and an absent
// "port_forward" gives 0.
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
  // ["tcp", "udp"] gives both bits, and a repeated word changes nothing. An empty array gives 0,
  // the same as an absent member.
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
      // The match is exact, so "TCP" also lands here and fails the definition instead of being
      // skipped.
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
    // Ports are kept as the text written, with no check of their range: "80" is accepted, the
    // number 80 is refused.
    if (!port.isString()) return false;
    out->push_back(port.asString());
  }
  return true;
}

// Gathers everything in locals and touches `defs` only once every member has been read, so a
// failure leaves no partial entry behind.
bool ParseDefinition(const Json::Value& object, Definitions* defs) {
  QIRO_FW_SERVICE record;
  // The readers skip absent members, so this is what makes their texts empty; it also nulls the
  // pointers.
  memset(&record, 0, sizeof(record));
  // The object test must come first, since looking up a key in a JSON array or string is an error
  // in jsoncpp. A missing "id" reads as null and is refused.
  if (!object.isObject() || !object["id"].isString()) return false;
  appliance::CopyTextCut(object["id"].asString(), record.szId, sizeof(record.szId));
  bool has_dst = false, has_src = false;
  std::vector<std::string> dst, src;
  if (!ReadFlag(object, "listed", true, &record.bListed) ||
      !ReadFlag(object, "port_forward", false, &record.bPortForward) ||
      !ReadServiceString(object, "name", &record.stName) ||
      !ReadServiceString(object, "desc", &record.stDesc) ||
      !ReadProtocols(object, "dst_proto", &record.nDstProto) ||
      !ReadProtocols(object, "src_proto", &record.nSrcProto) ||
      !ReadPorts(object, "dst_ports", &has_dst, &dst) ||
      !ReadPorts(object, "src_ports", &has_src, &src)) {
    return false;
  }
  defs->records.push_back(record);
  defs->dst_ports.push_back(dst);
  defs->src_ports.push_back(src);
  defs->has_dst.push_back(has_dst);
  defs->has_src.push_back(has_src);
  return true;
}

appliance::ParseResult ParseDefinitions(const std::string& content) {
  Json::Value root;
  if (!appliance::ParseJsonStrict(content, &root) || !root.isArray()) {
    return appliance::ParseResult{appliance::kErrMalformed, {}};
  }
  auto defs = std::make_shared<Definitions>();
  for (const Json::Value& item : root) {
    if (!ParseDefinition(item, defs.get())) {
      // With a bad second item out of three, only the first is kept and the third is never looked
      // at.
      defs->malformed = true;
      break;
    }
  }
  // The code is 0 even after a bad item, so that the records before it reach QIROFwServiceEnum,
  // which checks `malformed` itself.
  return appliance::ParseResult{0, defs};
}

QLIBSZLIST* MakePortList(const std::vector<std::string>& ports) {
  QLIBSZLIST* list = QLIBCSzListAlloc(static_cast<int>(ports.size()));
  if (list == nullptr) return nullptr;
  for (const std::string& port : ports) {
    // The push takes the pointer's address and may change it, so `list` must be used afresh after
    // each call.
    if (QLIBCSzListPush(&list, port.c_str()) != 0) {
      QLIBCSzListFree(list);
      return nullptr;
    }
  }
  return list;
}

}  // namespace

extern "C" {

// Returns the number of records, or -1. An empty file also gives 1, so a caller tells it from a
// single record by the null `*list`.
int QIROFwServiceEnum(QIRO_FW_SERVICE** list) {
  if (list == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIROFwServiceEnum", nullptr)) return -1;
  int error = 0;
  // Holding `defs` keeps the parse alive during the copying. Callers get their own allocated
  // records, never pointers into the shared parse.
  const auto defs = appliance::LoadParsed<Definitions>(
      appliance::UnderRoot("/usr/qiro/firewall/services.json"), "firewall", ParseDefinitions,
      &error);
  if (defs == nullptr) {
    APPLIANCE_ERROR(error);
    return -1;
  }
  QIRO_FW_SERVICE* first = nullptr;
  // Points at the link to fill next, first the head and then each record's pNext, which keeps the
  // file's order.
  QIRO_FW_SERVICE** tail = &first;
  for (size_t i = 0; i < defs->records.size(); ++i) {
    QIRO_FW_SERVICE* record = static_cast<QIRO_FW_SERVICE*>(malloc(sizeof(QIRO_FW_SERVICE)));
    if (record == nullptr) {
      *list = first;
      // The records built so far are already in `*list`, so the caller has to free them despite
      // the -1.
      APPLIANCE_ERROR(appliance::kErrNoMemory);
      return -1;
    }
    *record = defs->records[i];
    // Ends the list at every step, so it can be handed out even if a later allocation fails.
    record->pNext = nullptr;
    record->pDstPorts = defs->has_dst[i] ? MakePortList(defs->dst_ports[i]) : nullptr;
    record->pSrcPorts = defs->has_src[i] ? MakePortList(defs->src_ports[i]) : nullptr;
    *tail = record;
    tail = &record->pNext;
  }
  *list = first;
  if (defs->malformed) {
    // The definitions before the bad one are handed out; the caller frees them.
    APPLIANCE_ERROR(appliance::kErrMalformed);
    return -1;
  }
  // An empty file is a successful enumeration of nothing.
  return defs->records.empty() ? 1 : static_cast<int>(defs->records.size());
}

// Compares case-sensitively, and the first of equal ids wins. The result points into `list` and is
// valid only until that list is freed.
QIRO_FW_SERVICE* QIROFWServiceFind(QIRO_FW_SERVICE* list, const char* id) {
  if (id == nullptr) return nullptr;
  for (QIRO_FW_SERVICE* record = list; record != nullptr; record = record->pNext) {
    if (strcmp(record->szId, id) == 0) return record;
  }
  return nullptr;
}

void QIROFwServiceFree(QIRO_FW_SERVICE* list) {
  while (list != nullptr) {
    // Read before the record is freed, as pNext is gone afterwards.
    QIRO_FW_SERVICE* next = list->pNext;
    QLIBCSzListFree(list->pDstPorts);
    QLIBCSzListFree(list->pSrcPorts);
    free(list);
    list = next;
  }
}

// The reload consists of one line appended to the log, stamped in UTC; no rule is touched here.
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
