// etc/backends.conf: the choice between the root's files and the machine's
// own firewall and time server.
#include "backends.h"

#include <unistd.h>

#include "key_value_file.h"
#include "last_error.h"
#include "root.h"

namespace appliance {
namespace {

const char kBackendsConf[] = "/etc/backends.conf";

// The length test comes first, so the subtraction in compare cannot wrap below zero. The name must
// be longer than the suffix: ".service" alone is refused, "chrony.service" passes. A slash or a
// blank fails the character loop, so a path cannot pass as a unit name.
bool ValidUnitName(const std::string& name) {
  static const std::string kSuffix = ".service";
  if (name.size() <= kSuffix.size() || name.size() > 255 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '@' || c == ':' || c == '\\';
    if (!ok) return false;
  }
  return true;
}

// "/usr/lib/firewalld/services": absolute, no ".." component.
bool AbsoluteFolder(const std::string& path) {
  // An empty path is refused too, since path[0] is then the terminating null. The search finds
  // ".." between two slashes, and the compare finds it at the end: "/a/../b" fails the first,
  // "/a/.." the second, while "/a..b" passes both.
  return path.size() < 4096 && path[0] == '/' && path.find("/../") == std::string::npos &&
         (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
}

// Returns the code it records, so that a caller can refuse a value in one return statement.
int Refuse(const char* key, const std::string& value, const char* expected) {
  RecordErrorText(kErrMalformed,
                  "etc/backends.conf: " + std::string(key) + "=\"" + value + "\": " + expected,
                  __FILE__, __LINE__);
  return kErrMalformed;
}

}  // namespace

bool ValidZoneName(const std::string& name) {
  if (name.empty() || name.size() > 17) return false;
  // Plain ASCII ranges keep the answer independent of the locale.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Starts from the defaults and lets each line overwrite its field, so the last of several lines
// with one key wins and unknown keys are ignored. A refusal leaves the earlier lines' values in
// `*out`; use it only when 0 is returned.
int ReadBackends(Backends* out) {
  *out = Backends();
  // Set before the lines are read, so that a firewall_apply line overrides it.
  out->apply_through_helper = geteuid() != 0;
  int error = 0;
  const auto lines = LoadKeyValueLines(UnderRoot(kBackendsConf), &error);
  if (lines == nullptr) {
    APPLIANCE_ERROR(error);
    return error;
  }
  for (const KeyValueLine& line : *lines) {
    // An empty value leaves the default in place, and the checks below may rely on at least one
    // character, as v.back() does.
    if (!line.is_entry || line.value.empty()) continue;
    const std::string& v = line.value;
    if (line.key == "firewall") {
      if (v != "files" && v != "firewalld") return Refuse("firewall", v, "files or firewalld");
      out->firewalld = v == "firewalld";
    } else if (line.key == "firewall_zone") {
      if (!ValidZoneName(v)) return Refuse("firewall_zone", v, "1 to 17 of A-Z a-z 0-9 _ -");
      out->zone = v;
    } else if (line.key == "firewall_other_zone") {
      if (!ValidZoneName(v)) return Refuse("firewall_other_zone", v, "1 to 17 of A-Z a-z 0-9 _ -");
      out->other_zone = v;
    } else if (line.key == "firewall_server_port") {
      if (v != "on" && v != "off") return Refuse("firewall_server_port", v, "on or off");
      out->keep_server_port = v == "on";
    } else if (line.key == "firewall_apply") {
      if (v != "helper" && v != "direct") return Refuse("firewall_apply", v, "helper or direct");
      out->apply_through_helper = v == "helper";
    } else if (line.key == "firewall_service_files") {
      if (v != "on" && v != "off") return Refuse("firewall_service_files", v, "on or off");
      out->firewall_service_files = v == "on";
    } else if (line.key == "firewall_stock_services" || line.key == "firewall_admin_services") {
      if (!AbsoluteFolder(v)) return Refuse(line.key.c_str(), v, "an absolute path of a folder");
      (line.key == "firewall_stock_services" ? out->firewall_stock_services
                                             : out->firewall_admin_services) = v;
    } else if (line.key == "ntp") {
      if (v != "files" && v != "chrony") return Refuse("ntp", v, "files or chrony");
      out->chrony = v == "chrony";
    } else if (line.key == "chrony_unit") {
      if (!ValidUnitName(v)) return Refuse("chrony_unit", v, "a unit name ending in .service");
      out->chrony_unit = v;
    } else if (line.key == "chrony_conf") {
      if (v[0] != '/' || v.find("/../") != std::string::npos || v.back() == '/') {
        return Refuse("chrony_conf", v, "an absolute path of a file");
      }
      out->chrony_conf = v;
    }
  }
  // Tested after the loop because the lines come in any order and either zone may be a default:
  // firewall_zone="public" alone already collides with the default other zone. With the firewall
  // served from files, equal zones are accepted.
  if (out->firewalld && out->zone == out->other_zone) {
    return Refuse("firewall_other_zone", out->other_zone, "a zone other than firewall_zone");
  }
  return 0;
}

}  // namespace appliance
