// Which implementation serves the firewall and the time server: the root's
// own files (the default, as in the sample appliance) or the machine's
// firewalld and chrony. The choice is made in etc/backends.conf under the
// root, `key="value"` lines; a missing file means the files everywhere, so
// that installing changes no firewall rule and no time-server setting until
// an administrator asks for it. Read afresh (through the file cache) at each
// call; safe from several threads.
#pragma once

#include <string>

namespace appliance {

struct Backends {
  bool firewalld = false;             // firewall="firewalld"
  std::string zone = "qiro-webapi";   // firewall_zone: the zone the server owns
  // firewall_other_zone: made the default zone again when the target
  // interface moves from "all" to one interface.
  std::string other_zone = "public";
  // firewall_server_port: "on" (the default) keeps the ports the server
  // listens on open in the zone; "off" leaves that to the administrator.
  bool keep_server_port = true;
  // firewall_apply: "helper" makes every zone change through the package's
  // root helper unit (qiro-webapi-firewall.service), so that the service's
  // user needs no firewalld write action; "direct" calls firewalld itself.
  // Default: direct when running as root, else the helper.
  bool apply_through_helper = false;
  // firewall_service_files: "on" (the default) reads a firewalld service's
  // definition from its file where that is provably what firewalld loaded;
  // "off" asks firewalld for every one. firewall_stock_services and
  // firewall_admin_services: firewalld's two folders of service files (the
  // machine's absolute paths, not under the root; the second overrides).
  bool firewall_service_files = true;
  std::string firewall_stock_services = "/usr/lib/firewalld/services";
  std::string firewall_admin_services = "/etc/firewalld/services";
  bool chrony = false;                      // ntp="chrony"
  std::string chrony_unit = "chrony.service";  // chrony_unit
  // chrony_conf: chrony's configuration on this machine (an absolute path,
  // not under the root: chrony's files are the machine's).
  std::string chrony_conf = "/etc/chrony/chrony.conf";
};

// Fills `*out` from etc/backends.conf. 0 on success (a missing file gives the
// defaults); otherwise an error code, with the error recorded naming the key
// whose value is refused.
int ReadBackends(Backends* out);

// Whether `name` may name a firewalld zone: 1 to 17 of [A-Za-z0-9_-]
// (firewalld's own limit on zone names).
bool ValidZoneName(const std::string& name);

}  // namespace appliance
