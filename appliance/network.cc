// The network library: the interfaces of etc/interfaces.json when the root
// has one, else the machine's own (loopback excluded).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>

#include "faults.h"
#include "json_file.h"
#include "last_error.h"
#include "parsed_cache.h"
#include "qiro_network.h"
#include "root.h"

namespace {

// Appends one JSON object per network interface to the caller's array. EnumInterfacesStatus tries
// the configured list first, parsed by ParseInterfaces through LoadParsed, and turns to
// MachineInterfaces just when that file is not found. A file that exists but isn't a JSON array is
// an error, not a reason to fall back. Configured entries are passed on as they stand, with no
// check of their fields.
appliance::ParseResult ParseInterfaces(const std::string& content) {
  auto list = std::make_shared<Json::Value>();
  if (!appliance::ParseJsonStrict(content, list.get()) || !list->isArray()) {
    return appliance::ParseResult{appliance::kErrMalformed, {}};
  }
  return appliance::ParseResult{0, list};
}

bool MachineInterfaces(Json::Value& out) {
  struct ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) {
    appliance::NoteIoFailure("getifaddrs", "interfaces", errno);
    APPLIANCE_ERROR(appliance::ErrorFromErrno(errno));
    return false;
  }
  // getifaddrs gives one entry per address, so a name can recur: eth0 with one IPv4 and two IPv6
  // addresses must end up as one object. The map merges them, and order keeps the sequence in
  // which names first appeared, which the sorted map would lose.
  std::map<std::string, Json::Value> by_name;
  std::vector<std::string> order;
  for (struct ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string name = a->ifa_name;
    if (by_name.count(name) == 0) {
      Json::Value& entry = by_name[name];
      entry["id"] = name;
      entry["status"] = (a->ifa_flags & IFF_RUNNING) != 0 ? "connected" : "disconnected";
      entry["ipv4"] = Json::Value(Json::arrayValue);
      entry["ipv6"] = Json::Value(Json::arrayValue);
      order.push_back(name);
    }
    // An interface without an address stays listed, with both arrays empty.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
        by_name[name]["ipv4"].append(text);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(a->ifa_addr);
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) {
        by_name[name]["ipv6"].append(text);
      }
    }
  }
  freeifaddrs(addrs);
  for (const std::string& name : order) out.append(by_name[name]);
  return true;
}

}  // namespace

namespace qiro {
namespace network {

int EnumInterfacesStatus(Json::Value& interfaces) {
  if (APPLIANCE_FAULT("EnumInterfacesStatus", nullptr)) return 0;
  // Null is accepted because append turns it into an array; with nothing to add it stays null.
  // Elements already in the array are kept, as both sources append.
  if (!interfaces.isArray() && !interfaces.isNull()) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return 0;
  }
  int error = 0;
  const auto listed = appliance::LoadParsed<Json::Value>(
      appliance::UnderRoot("/etc/interfaces.json"), "interfaces", ParseInterfaces, &error);
  if (error == appliance::kErrNotFound) return MachineInterfaces(interfaces) ? 1 : 0;
  if (listed == nullptr) {
    APPLIANCE_ERROR(error);
    return 0;
  }
  for (const Json::Value& entry : *listed) interfaces.append(entry);
  return 1;
}

}  // namespace network
}  // namespace qiro
