// firewalld over the system bus (its D-Bus API, org.fedoraproject.FirewallD1):
// the services it defines, and the zone that this server owns.
//
// One bus connection per process (bus.h), opened when first needed. The
// runtime services are read once and kept until firewalld says they may have
// changed: its Reloaded signal, a new owner of its bus name (firewalld
// started again), or a new connection; each of these also tells the change
// feed (QIRO_CHANGED_FIREWALL). Every function is safe to call from several
// threads at once (calls are serialised). A read takes the definitions from
// firewalld's own service files where they provably are what it loaded
// (firewalld_service_files.h), which also needs systemd's word on
// firewalld's process (GetUnitByPID, its unit's main PID and start stamp).
//
// Reads need only firewalld's read actions (info, config.info); SetZoneState
// needs its config action, so the unprivileged server reaches it only
// through the package's root helper (firewall_helper_main.cc).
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

// What the server reads, records and sets of firewalld: one zone's lists
// (each sorted, without repeats) and which zone is the default zone.
struct ZoneState {
  bool exists = false;  // false: there is no such zone, and its lists are empty
  std::vector<std::string> services;
  std::vector<std::string> ports;  // "PORT/PROTOCOL": "5443/tcp", "60000-60010/udp"
  std::vector<std::string> interfaces;
  std::vector<std::string> sources;
  std::string default_zone;
  // Read, never set, and not compared: the zone's target ("default",
  // "ACCEPT", ...), which is the administrator's.
  std::string target;
  bool operator==(const ZoneState& o) const {
    return exists == o.exists && services == o.services && ports == o.ports &&
           interfaces == o.interfaces && sources == o.sources && default_zone == o.default_zone;
  }
  bool operator!=(const ZoneState& o) const { return !(*this == o); }
};

// Where firewalld's service files are (firewalld_service_files.h): the
// administrator's folder overrides the stock one. Settings of the backend
// (etc/backends.conf), never request input.
struct ServiceDirs {
  bool read = true;  // false: every definition is asked of firewalld
  std::string stock = "/usr/lib/firewalld/services";
  std::string admin = "/etc/firewalld/services";
  bool operator==(const ServiceDirs& o) const {
    return read == o.read && stock == o.stock && admin == o.admin;
  }
};

// The runtime services, in firewalld's order, and the generation they belong
// to (it changes whenever they may have changed). The names are always
// firewalld's (one listServices); each definition comes from its file in
// `dirs` where that file provably is what firewalld loaded, and otherwise
// from firewalld, those settings calls sent all at once and the replies
// gathered. `dirs` is also what the background reader (KeepServicesWarm)
// uses from then on. On failure null, with `*error` naming the call and
// firewalld's error.
std::shared_ptr<const FirewalldServices> Services(const ServiceDirs& dirs, uint64_t* generation,
                                                  std::string* error);

// From now on (a server, not a single command-line call), the services are
// read in the background at once and again after each change firewalld
// signals (a reload, a restart), so that a listing finds them read; and
// `dirs` are watched, a change of them sending firewalld a fence so that
// files changed before a later reload still count.
void KeepServicesWarm(const ServiceDirs& dirs);

// The zone's state in the runtime (`runtime` true) or in the permanent
// configuration. True on success (a missing zone included: `exists` false);
// false with `*error` naming the call and firewalld's error.
bool ReadZoneState(const std::string& zone, bool runtime, ZoneState* out, std::string* error);

// Makes the zone's permanent configuration hold exactly `wanted`'s services,
// ports, interfaces and sources (making the zone when missing, removing it
// when `wanted.exists` is false; its other settings stay as the
// administrator left them), reloads firewalld so that the runtime matches,
// then makes `wanted.default_zone` the default zone. Every service named
// must be one firewalld knows: nothing is changed when one is not. A failure
// after the permanent update puts the zone's earlier lists (or its absence)
// and the earlier default zone back and reloads before returning. True on
// success; otherwise false with `*error` naming what failed and firewalld's
// error (and whether the undo worked).
bool SetZoneState(const std::string& zone, const ZoneState& wanted, std::string* error);

// The permanent configuration of another zone, for carrying its services
// into the zone that takes over as default zone; as ReadZoneState.
inline bool ReadPermanentZone(const std::string& zone, ZoneState* out, std::string* error) {
  return ReadZoneState(zone, false, out, error);
}

}  // namespace live
}  // namespace appliance
