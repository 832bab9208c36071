// The files the live firewall keeps under the root, and how a zone's state
// is written, read and compared.
#include "firewall_record.h"

#include <json/writer.h>

#include <algorithm>

#include "backends.h"
#include "file_io.h"
#include "json_file.h"
#include "last_error.h"
#include "root.h"

namespace appliance {
namespace live {
namespace {

const char kRecordFile[] = "/var/lib/firewall/zone-state.json";

// The items of `a` that `b` lacks, in the order of `a`, repeats included.
Strings Minus(const Strings& a, const Strings& b) {
  Strings out;
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  }
  return out;
}

// "services +ftp -ssh" for one list that differs; "" when it does not.
std::string ListDiff(const char* what, const Strings& have, const Strings& want) {
  // Each item brings its own leading space, so `what` can be put in front as it is. Lists that
  // differ only in order or repeats give "".
  std::string text;
  for (const std::string& s : Minus(want, have)) text += " +" + s;
  for (const std::string& s : Minus(have, want)) text += " -" + s;
  return text.empty() ? "" : std::string(what) + text;
}

}  // namespace

// Starting from an array value makes an empty list come out as [] and not null, which the helper's
// isArray check would refuse.
Json::Value StringsJson(const Strings& list) {
  Json::Value array(Json::arrayValue);
  for (const std::string& s : list) array.append(s);
  return array;
}

// An empty indentation makes the writer leave out line breaks; the one at the end is added here.
std::string OneLineJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// A missing, unreadable or malformed file gives an empty record and no error code, so a caller
// cannot tell these cases from a record that holds nothing.
ZoneRecord ReadZoneRecord() {
  ZoneRecord record;
  std::string text;
  Json::Value object;
  if (ReadFile(UnderRoot(kRecordFile), &text) != 0 || !ParseJsonStrict(text, &object) ||
      !object.isObject()) {
    return record;
  }
  if (object["zone"].isString()) record.zone = object["zone"].asString();
  // One malformed list discards the whole record, the zone and the lists already read included, so
  // that no half-filled record is returned.
  if (!ReadOptionalStrings(object, "services", &record.services) ||
      !ReadOptionalStrings(object, "ports", &record.ports) ||
      !ReadOptionalStrings(object, "server_ports", &record.server_ports)) {
    return ZoneRecord();
  }
  return record;
}

int WriteZoneRecord(const ZoneRecord& record) {
  Json::Value object;
  object["zone"] = record.zone;
  object["services"] = StringsJson(record.services);
  object["ports"] = StringsJson(record.ports);
  object["server_ports"] = StringsJson(record.server_ports);
  const int code = ReplaceFile(UnderRoot(kRecordFile), OneLineJson(object), 0644);
  if (code != 0) {
    // CurrentNote is read while the arguments are built, before RecordErrorText records the new
    // text, so the cause from ReplaceFile becomes part of the message.
    RecordErrorText(code, "cannot write " + RootRelative(UnderRoot(kRecordFile)) + ": " +
                              CurrentNote(), __FILE__, __LINE__);
  }
  return code;
}

// The zone's target is not written, so a state read back through ZoneStateFromJson does not carry
// it.
Json::Value ZoneStateJson(const ZoneState& s) {
  Json::Value object;
  object["exists"] = s.exists;
  object["services"] = StringsJson(s.services);
  object["ports"] = StringsJson(s.ports);
  object["interfaces"] = StringsJson(s.interfaces);
  object["sources"] = StringsJson(s.sources);
  object["default_zone"] = s.default_zone;
  return object;
}

// On false `s` may be partly filled: exists and default_zone are set before the lists are read,
// and the first bad list stops the rest. Use `s` only after true.
bool ZoneStateFromJson(const Json::Value& object, ZoneState* s) {
  if (!object.isObject() || !object["exists"].isBool() || !object["default_zone"].isString() ||
      !ValidZoneName(object["default_zone"].asString())) {
    return false;
  }
  s->exists = object["exists"].asBool();
  s->default_zone = object["default_zone"].asString();
  return ReadOptionalStrings(object, "services", &s->services) &&
         ReadOptionalStrings(object, "ports", &s->ports) &&
         ReadOptionalStrings(object, "interfaces", &s->interfaces) &&
         ReadOptionalStrings(object, "sources", &s->sources);
}

// Says what has to change to get from `have` to `want`, or "" when nothing compared here differs;
// the target is not compared. With port 123/udp to add and the default zone going from public to
// lan, the text is "ports +123/udp; default zone public -> lan".
std::string ZoneDifferences(const ZoneState& have, const ZoneState& want) {
  std::vector<std::string> parts;
  // The words describe `have`: a zone that is wanted but not there is "zone missing".
  if (have.exists != want.exists) parts.push_back(want.exists ? "zone missing" : "zone present");
  for (const auto& part : {ListDiff("services", have.services, want.services),
                           ListDiff("ports", have.ports, want.ports),
                           ListDiff("interfaces", have.interfaces, want.interfaces),
                           ListDiff("sources", have.sources, want.sources)}) {
    if (!part.empty()) parts.push_back(part);
  }
  if (have.default_zone != want.default_zone) {
    parts.push_back("default zone " + have.default_zone + " -> " + want.default_zone);
  }
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

}  // namespace live
}  // namespace appliance
