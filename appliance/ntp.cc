// The NTP library over etc/ntp.conf; applying the server flag starts or
// stops the registry's "ntpd-server" when it has one. With ntp="chrony" in
// etc/backends.conf, over chrony's configuration instead (live/chrony.h),
// applied by restarting chrony through systemd.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "backends.h"
#include "change_feed.h"
#include "faults.h"
#include "file_io.h"
#include "key_value_file.h"
#include "last_error.h"
#include "live/chrony.h"
#include "live/firewall_rules.h"
#include "live/systemd_units.h"
#include "no_wait.h"
#include "qiro_changes.h"
#include "qiro_ntp.h"
#include "registry.h"
#include "root.h"
#include "service_state.h"
#include "text_field.h"

namespace {

std::string NtpConfPath() { return appliance::UnderRoot("/etc/ntp.conf"); }

const char kNtpServer[] = "ntpd-server";

int ChronyGet(const std::string& chrony_conf, QIRO_NTP_CONFIG* config) {
  if (appliance::RefuseWait("chrony", chrony_conf) != 0) return -1;
  appliance::live::ChronyState state;
  const int code = appliance::live::ReadChrony(chrony_conf, &state);
  if (code != 0) return -1;  // recorded
  std::string servers;
  for (const std::string& name : state.servers) servers += (servers.empty() ? "" : " ") + name;
  if (servers.size() >= sizeof(config->szServers)) {
    APPLIANCE_ERROR(appliance::kErrTooLong);
    return -1;
  }
  memset(config, 0, sizeof(*config));
  config->bServerEnabled = state.serving ? 1 : 0;
  appliance::CopyTextCut(servers, config->szServers, sizeof(config->szServers));
  return 0;
}

const char kChronyLock[] = "/var/lock/chrony-switch.lock";

// `code`, with the file layer's or systemd's note recorded as the error.
int Recorded(int code) {
  if (code != 0) appliance::RecordErrorText(code, appliance::CurrentNote(), __FILE__, __LINE__);
  return code;
}

// Whether this process may write the package's chrony files itself: as
// root, or where they are its own (a test's copy). The service's user may
// not: the files chronyd reads are root's, and the package's helper writes
// them.
bool WritesChronyItself(const std::string& chrony_conf) {
  if (geteuid() == 0) return true;
  const std::string dir = chrony_conf.substr(0, chrony_conf.rfind('/'));
  for (const char* own : {"/conf.d/qiro-webapi.conf", "/sources.d/qiro-webapi.sources"}) {
    char target[PATH_MAX];
    const std::string path = dir + own;
    const std::string file = realpath(path.c_str(), target) != nullptr ? target : path;
    const std::string folder = file.substr(0, file.rfind('/'));
    if ((access(file.c_str(), F_OK) == 0 && access(file.c_str(), W_OK) != 0) ||
        access(folder.c_str(), W_OK) != 0) {
      return false;
    }
  }
  return true;
}

// The package's helper unit writes `lines`: the request goes to the state
// folder, the helper checks every line again and writes chrony's files,
// and what they then hold must be what was asked.
int WriteThroughHelper(const std::string& chrony_conf, const appliance::live::ChronyLines& lines) {
  const std::string request = appliance::live::kChronyRequestPath;
  int code = appliance::MakeDirs(request.substr(0, request.rfind('/')));
  if (code == 0) code = appliance::ReplaceFile(request,
                                               appliance::live::ChronyRequestText(lines), 0640);
  if (code == 0) {
    code = appliance::live::UnitRestart(kNtpServer, appliance::live::kChronyHelperUnit);
  }
  if (code != 0) return Recorded(code);
  appliance::live::ChronyLines now;
  code = appliance::live::ReadChronyLines(chrony_conf, &now);
  if (code != 0) return code;  // recorded
  if (!(now == lines)) {
    appliance::RecordErrorText(appliance::kErrService,
                               std::string("chrony: ") + appliance::live::kChronyHelperUnit +
                                   " ended, but chrony's files do not hold what was asked",
                               __FILE__, __LINE__);
    return appliance::kErrService;
  }
  return 0;
}

// chronyd opens its NTP port a moment after systemd counts it started, so
// a listing made on chrony's own signals may still see it not serving. The
// switch waits (a second at most) until chrony does as its files say, then
// tells the change feed, so that such a listing is made again.
void AwaitServing(const std::string& chrony_conf, bool serve) {
  for (int i = 0; i < 50; ++i) {
    bool serves = !serve;
    if (appliance::live::ChronyServes(chrony_conf, &serves) != 0 || serves == serve) break;
    usleep(20 * 1000);
  }
  appliance::NoteChanged(QIRO_CHANGED_SERVICES);
}

// Writes the package's chrony files, then restarts chrony so that it reads
// them; when the restart fails the files are put back and chrony restarted
// on them, under the switch's lock (live/chrony.h), so that what the files
// say is what chrony does.
int ChronySet(const QIRO_NTP_CONFIG& config, const appliance::Backends& backends) {
  const std::string& unit = backends.chrony_unit;
  const std::string& conf = backends.chrony_conf;
  std::vector<std::string> servers;
  std::istringstream words(config.szServers);
  for (std::string name; words >> name;) servers.push_back(name);
  appliance::live::ChronyWrite write;
  if (WritesChronyItself(conf)) {
    write = [&](const appliance::live::ChronyLines& lines) {
      return appliance::live::PutChronyLines(conf, lines);
    };
  } else if (conf != appliance::live::kChronyHelperConf) {
    appliance::RecordErrorText(
        appliance::kErrAccess,
        "chrony: " + conf + " is not " + appliance::live::kChronyHelperConf +
            ", the only chrony.conf the package's helper writes beside; run as root to switch it",
        __FILE__, __LINE__);
    return -1;
  } else {
    write = [&](const appliance::live::ChronyLines& lines) {
      return WriteThroughHelper(conf, lines);
    };
  }
  const int code = appliance::live::SwitchChrony(
      conf, appliance::UnderRoot(kChronyLock), config.bServerEnabled != 0, servers, write,
      [&] { return Recorded(appliance::live::UnitRestart(kNtpServer, unit)); });
  if (code != 0) return -1;  // recorded
  AwaitServing(conf, config.bServerEnabled != 0);
  // The time server's port follows whether it serves.
  return appliance::live::SyncFirewall() == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int QIRONtpGet(QIRO_NTP_CONFIG* config) {
  if (config == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIRONtpGet", nullptr)) return -1;
  appliance::Backends backends;
  if (appliance::ReadBackends(&backends) != 0) return -1;
  if (backends.chrony) return ChronyGet(backends.chrony_conf, config);
  std::string enabled, servers;
  bool found = false;
  int code = appliance::ReadKeyValue(NtpConfPath(), "server_enabled", &enabled, &found);
  if (code == 0) code = appliance::ReadKeyValue(NtpConfPath(), "servers", &servers, &found);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  if (servers.size() >= sizeof(config->szServers)) {
    APPLIANCE_ERROR(appliance::kErrTooLong);
    return -1;
  }
  memset(config, 0, sizeof(*config));
  config->bServerEnabled = enabled == "yes" ? 1 : 0;
  appliance::CopyTextCut(servers, config->szServers, sizeof(config->szServers));
  return 0;
}

int QIRONtpSet(QIRO_NTP_CONFIG* config) {
  if (config == nullptr || memchr(config->szServers, '\0', sizeof(config->szServers)) == nullptr) {
    APPLIANCE_ERROR(appliance::kErrBadArgument);
    return -1;
  }
  if (APPLIANCE_FAULT("QIRONtpSet", nullptr)) return -1;
  appliance::Backends backends;
  if (appliance::ReadBackends(&backends) != 0) return -1;
  if (backends.chrony) return ChronySet(*config, backends);
  const bool on = config->bServerEnabled != 0;
  int code = appliance::WriteKeyValues(
      NtpConfPath(), {{"server_enabled", on ? "yes" : "no"}, {"servers", config->szServers}});
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  int error = 0;
  const auto registry = appliance::LoadRegistry(&error);
  const appliance::ServiceDefinition* server =
      registry != nullptr ? registry->Find("ntpd-server") : nullptr;
  if (server == nullptr) return 0;
  code = on ? appliance::StartService(*server, true) : appliance::StopService(*server, true);
  if (code != 0) {
    APPLIANCE_ERROR(code);
    return -1;
  }
  return 0;
}

}  // extern "C"
