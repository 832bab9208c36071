// What the live firewall keeps under the root (var/lib/firewall/), and a
// zone's state as JSON and as a text of what differs. The record says which
// services and ports the server put in its zone, so that everything else
// stays the administrator's; it is replaced atomically through the file
// layer. Callers serialise writers (firewall_rules.cc holds the firewall's
// lock); reads are safe from several threads.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "firewalld.h"

namespace appliance {
namespace live {

using Strings = std::vector<std::string>;

// var/lib/firewall/zone-state.json
struct ZoneRecord {
  std::string zone;
  Strings services;      // derived from the registry
  Strings ports;         // the server's own ports it added
  Strings server_ports;  // the ports the server listens on, as it last said
};

// The record; a missing or malformed file reads as an empty record (it
// holds only what the server may own, so forgetting it means owning less,
// never more).
ZoneRecord ReadZoneRecord();
// 0, or an error code with the error recorded naming the file.
int WriteZoneRecord(const ZoneRecord& record);

// JSON of a list of strings, and a value as one line of JSON text.
Json::Value StringsJson(const Strings& list);
std::string OneLineJson(const Json::Value& value);

// A zone's state as JSON, and back: false when `object` is not one (its
// default zone must be a valid zone name).
Json::Value ZoneStateJson(const ZoneState& state);
bool ZoneStateFromJson(const Json::Value& object, ZoneState* state);

// What differs from `have` to `want`: "services +ftp -ssh; default zone
// public -> qiro-webapi"; "" when nothing does.
std::string ZoneDifferences(const ZoneState& have, const ZoneState& want);

}  // namespace live
}  // namespace appliance
