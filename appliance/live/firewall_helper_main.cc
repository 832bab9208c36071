// qiro-firewall-apply ROOT: sets the zone that the server at ROOT owns, as
// the server computed it, over firewalld's D-Bus API. Run as root by the
// package's helper unit (qiro-webapi-firewall.service) on behalf of the
// unprivileged server, which holds only firewalld's read actions.
//
// The request is ROOT/var/lib/firewall/request.json, written by the server.
// Nothing in it is trusted: the zone must be the root's own
// (etc/backends.conf's firewall_zone), its services names firewalld knows,
// its interfaces ones the kernel has, its ports PORT/tcp or PORT/udp, its
// sources addresses or networks; the default zone may only become the
// server's zone, firewall_other_zone or stay as it is, and never a zone
// whose target accepts everything. Only the zone's services, ports,
// interfaces and sources and the default zone change (a reload between), so
// the helper cannot reach firewalld's direct rules, policies, lockdown or
// panic mode.
//
// Exit status 0 when the zone was set, 1 when the request is refused or
// firewalld fails (one line on standard error, starting with the program's
// name, says why), 2 for a bad command line.
#include <errno.h>
#include <fcntl.h>
#include <json/value.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backends.h"
#include "firewalld.h"
#include "json_file.h"
#include "last_error.h"

namespace {

constexpr off_t kMaxRequest = 64 * 1024;

int Refuse(const std::string& why) {
  fprintf(stderr, "qiro-firewall-apply: %s\n", why.c_str());
  return 1;
}

bool Charset(const std::string& s, const char* extra) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    strchr(extra, c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

bool ValidService(const std::string& s) { return !s.empty() && s.size() <= 64 && Charset(s, "-_.+"); }

bool ValidPort(const std::string& p) {
  const size_t slash = p.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string protocol = p.substr(slash + 1);
  const std::string range = p.substr(0, slash);
  if ((protocol != "tcp" && protocol != "udp") || !Charset(range, "-")) return false;
  const size_t dash = range.find('-');
  const std::string first = range.substr(0, dash);
  const std::string last = dash == std::string::npos ? first : range.substr(dash + 1);
  if (first.empty() || last.empty() || first.size() > 5 || last.size() > 5 ||
      last.find('-') != std::string::npos) {
    return false;
  }
  const long a = strtol(first.c_str(), nullptr, 10), b = strtol(last.c_str(), nullptr, 10);
  return a >= 1 && b <= 65535 && a <= b;
}

// An interface the kernel has: its name as the kernel allows one, and a
// folder of it under /sys/class/net.
bool ExistingInterface(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." ||
      !Charset(name, "-_.@:")) {
    return false;
  }
  struct stat st;
  return stat(("/sys/class/net/" + name).c_str(), &st) == 0;
}

// An IPv4 or IPv6 address or network (no ipsets, no MAC addresses).
bool ValidSource(const std::string& s) {
  return !s.empty() && s.size() <= 64 && Charset(s, ":./") &&
         s.find_first_not_of("0123456789abcdefABCDEF:./") == std::string::npos;
}

bool ReadRequest(const std::string& path, std::string* text, std::string* error) {
  // The root is the server's to write: no link is followed, and only a
  // small regular file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRequest) {
    close(fd);
    *error = path + ": not a request (a regular file of at most 64 KiB)";
    return false;
  }
  text->resize(static_cast<size_t>(st.st_size));
  const ssize_t n = read(fd, &(*text)[0], text->size());
  close(fd);
  if (n != st.st_size) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

bool Strings(const Json::Value& state, const char* name, std::vector<std::string>* out,
             bool (*valid)(const std::string&), std::string* error) {
  if (!state[name].isArray() || !appliance::ReadOptionalStrings(state, name, out)) {
    *error = std::string("the request's ") + name + " is not a list of strings";
    return false;
  }
  for (const std::string& item : *out) {
    if (!valid(item)) {
      *error = std::string("the request's ") + name + " holds \"" +
               (Charset(item, "-_.:/@+") ? item : std::string("(unprintable)")) +
               "\", which is refused";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    fprintf(stderr, "usage: qiro-firewall-apply ROOT\n");
    return 2;
  }
  const std::string root = argv[1];
  setenv("QIRO_ROOT", root.c_str(), 1);
  appliance::Backends backends;
  if (appliance::ReadBackends(&backends) != 0) return Refuse(appliance::CurrentNote());
  if (!backends.firewalld) return Refuse(root + ": the root's firewall is not firewalld");

  std::string text, error;
  Json::Value request;
  if (!ReadRequest(root + "/var/lib/firewall/request.json", &text, &error)) return Refuse(error);
  if (!appliance::ParseJsonStrict(text, &request) || !request.isObject() ||
      !request["zone"].isString() || !request["state"].isObject()) {
    return Refuse("the request is not a JSON object with zone and state");
  }
  if (request["zone"].asString() != backends.zone) {
    return Refuse("the request is for zone \"" + request["zone"].asString() +
                  "\", the root's zone is " + backends.zone);
  }
  const Json::Value& s = request["state"];
  appliance::live::ZoneState wanted;
  if (!s["exists"].isBool() || !s["default_zone"].isString()) {
    return Refuse("the request's state has no exists or default_zone");
  }
  wanted.exists = s["exists"].asBool();
  wanted.default_zone = s["default_zone"].asString();
  if (!Strings(s, "services", &wanted.services, ValidService, &error) ||
      !Strings(s, "ports", &wanted.ports, ValidPort, &error) ||
      !Strings(s, "interfaces", &wanted.interfaces, ExistingInterface, &error) ||
      !Strings(s, "sources", &wanted.sources, ValidSource, &error)) {
    return Refuse(error);
  }

  // The default zone: the server's zone, the root's other zone, or as it is;
  // and neither it nor the server's zone one that accepts everything.
  appliance::live::ZoneState now;
  if (!appliance::live::ReadZoneState(backends.zone, false, &now, &error)) return Refuse(error);
  if (wanted.default_zone != backends.zone && wanted.default_zone != backends.other_zone &&
      wanted.default_zone != now.default_zone) {
    return Refuse("the default zone may not become " + wanted.default_zone);
  }
  if (now.exists && now.target == "ACCEPT") {
    return Refuse("zone " + backends.zone + " accepts everything (its target is ACCEPT)");
  }
  if (wanted.default_zone != backends.zone) {
    appliance::live::ZoneState other;
    if (!appliance::live::ReadZoneState(wanted.default_zone, false, &other, &error)) {
      return Refuse(error);
    }
    if (!other.exists || other.target == "ACCEPT") {
      return Refuse("zone " + wanted.default_zone + " may not be the default zone");
    }
  }
  // Only what differs is set (a set reloads firewalld), and what is set is
  // read back, permanent and runtime.
  appliance::live::ZoneState runtime;
  if (!appliance::live::ReadZoneState(backends.zone, true, &runtime, &error)) return Refuse(error);
  if (now == wanted && runtime == wanted) {
    printf("qiro-firewall-apply: zone %s already in line\n", backends.zone.c_str());
    return 0;
  }
  if (!appliance::live::SetZoneState(backends.zone, wanted, &error)) return Refuse(error);
  if (!appliance::live::ReadZoneState(backends.zone, false, &now, &error) ||
      !appliance::live::ReadZoneState(backends.zone, true, &runtime, &error)) {
    return Refuse(error);
  }
  if (now != wanted || runtime != wanted) {
    return Refuse("zone " + backends.zone + " does not read back as set");
  }
  printf("qiro-firewall-apply: zone %s set (default zone %s)\n", backends.zone.c_str(),
         wanted.default_zone.c_str());
  return 0;
}
