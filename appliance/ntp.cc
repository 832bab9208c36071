// The NTP library over etc/ntp.conf; applying the server flag starts or
// stops the registry's "ntpd-server" when it has one. With ntp="chrony" in
// etc/backends.conf, over chrony's configuration instead (live/chrony.h),
// applied by restarting chrony through systemd.
#include <string.h>

#include <sstream>

#include "backends.h"
#include "faults.h"
#include "key_value_file.h"
#include "last_error.h"
#include "live/chrony.h"
#include "live/firewall_rules.h"
#include "live/systemd_units.h"
#include "qiro_ntp.h"
#include "registry.h"
#include "root.h"
#include "service_state.h"
#include "text_field.h"

namespace {

std::string NtpConfPath() { return appliance::UnderRoot("/etc/ntp.conf"); }

const char kNtpServer[] = "ntpd-server";

int ChronyGet(const std::string& chrony_conf, QIRO_NTP_CONFIG* config) {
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

// Writes the package's chrony files, then restarts chrony so that it reads
// them; when the restart fails the files are put back (and chrony restarted
// on them when the failed job left it down), so that what the files say is
// what chrony does.
int ChronySet(const QIRO_NTP_CONFIG& config, const appliance::Backends& backends) {
  const std::string& unit = backends.chrony_unit;
  std::vector<std::string> servers;
  std::istringstream words(config.szServers);
  for (std::string name; words >> name;) servers.push_back(name);
  appliance::live::ChronyFiles previous;
  if (appliance::live::WriteChrony(backends.chrony_conf, config.bServerEnabled != 0, servers,
                                   &previous) != 0) {
    return -1;  // recorded
  }
  if (appliance::live::UnitRestart(kNtpServer, unit) == 0) {
    // The time server's port follows whether it serves.
    return appliance::live::SyncFirewall() == 0 ? 0 : -1;
  }
  const std::string error = appliance::CurrentNote();
  const bool restored = appliance::live::RestoreChrony(backends.chrony_conf, previous) == 0 &&
                        appliance::live::UnitRestart(kNtpServer, unit) == 0;
  const std::string again = restored ? "" : appliance::CurrentNote();
  appliance::RecordErrorText(appliance::kErrService,
                             error + (restored ? " (chrony's earlier settings were put back)"
                                               : "; putting chrony's earlier settings back "
                                                 "failed too: " + again),
                             __FILE__, __LINE__);
  return -1;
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
