// firewalld over the system bus (its D-Bus API, org.fedoraproject.FirewallD1):
// the services it defines, and the zone that this server owns.
//
// One bus connection per process (bus.h), opened when first needed. The
// runtime services are read once and kept until firewalld says they may have
// changed: its Reloaded signal, a new owner of its bus name (firewalld
// started again), or a new connection; each of these also tells the change
// feed (QIRO_CHANGED_FIREWALL). Every function is safe to call from several
// threads at once (calls are serialised).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace appliance {
namespace live {

// One of firewalld's services, as its runtime configuration reports it (the
// administrator's files under /etc/firewalld override the packaged ones).
struct FirewalldService {
  std::string name;         // the service's name, e.g. "ssh"
  std::string short_name;   // its <short>
  std::string description;  // its <description>
  std::vector<std::pair<std::string, std::string>> ports;         // (port or range, protocol)
  std::vector<std::pair<std::string, std::string>> source_ports;  // the same
  std::vector<std::string> protocols;                             // e.g. "icmp"
  std::vector<std::string> includes;  // services whose ports it takes in too
};

using FirewalldServices = std::vector<FirewalldService>;

// What the zone the server owns must hold.
struct ZoneWanted {
  std::string zone;        // its name
  std::string other_zone;  // the default zone once the zone no longer is
  std::vector<std::string> services;
  // An interface name, or "all": the zone binds no interface and is the
  // default zone, so that it holds every interface and source not bound to
  // another zone.
  std::string interface;
};

// The runtime services, in firewalld's order, and the generation they belong
// to (it changes whenever they may have changed). On failure null, with
// `*error` naming the call and firewalld's error.
std::shared_ptr<const FirewalldServices> Services(uint64_t* generation, std::string* error);

// Brings the zone's permanent configuration in line with `wanted` (making
// the zone when it is missing) in one update of its services and interfaces
// (its other settings stay as the administrator left them), reloads
// firewalld so that the runtime matches, then sets the default zone. Each
// named service must be one firewalld knows; nothing is changed when one is
// not. A failure after the permanent update puts the zone's earlier services
// and interfaces back (and the default zone) before returning. True on success; otherwise false with
// `*error` naming what failed and firewalld's error.
bool ApplyZone(const ZoneWanted& wanted, std::string* error);

// The zone's permanent services and interfaces, for checks. False with
// `*error` when it cannot be read; `*exists` false when there is no such zone.
bool ReadZone(const std::string& zone, bool* exists, std::vector<std::string>* services,
              std::vector<std::string>* interfaces, std::string* error);

}  // namespace live
}  // namespace appliance
