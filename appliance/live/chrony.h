// chrony's configuration as the NTP switch sees it: whether this machine
// serves time and the servers it follows.
//
// The administrator's own files (chrony.conf and what it includes) are read,
// never written. What the switch changes lives in two files of this
// package's own, in the folders beside chrony.conf that Debian's chrony.conf
// reads: conf.d/qiro-webapi.conf (the `allow` that makes chrony serve time)
// and sources.d/qiro-webapi.sources (servers added here). `chrony_conf` is
// the machine's own path of chrony.conf (normally /etc/chrony/chrony.conf):
// chrony's files are the machine's, whatever the appliance root. Either of
// the package's files may be a link (the package links them into its state
// folder); a write replaces the file the link names. Safe from
// several threads (a lock file under the root serialises writers).
#pragma once

#include <string>
#include <vector>

namespace appliance {
namespace live {

struct ChronyState {
  bool serving = false;              // some file read by chrony says `allow`
  std::vector<std::string> servers;  // server, pool and peer names, in reading order
  // What the administrator's files hold by themselves (the package's two
  // files left out): what the switch cannot take away.
  bool admin_serving = false;
  std::string admin_serving_file;    // its path, when admin_serving
  std::vector<std::string> admin_servers;
  std::vector<std::string> admin_server_files;  // beside admin_servers
  bool reads_conf_dir = false;       // chrony.conf reads the conf.d beside it
  bool reads_sources_dir = false;    // chrony.conf reads the sources.d beside it
};

// Reads chrony.conf and the files it includes (confdir, sourcedir, include).
// 0 or an error code, with the error recorded (a missing chrony.conf is
// kErrNotFound: chrony is not installed under this root).
int ReadChrony(const std::string& chrony_conf, ChronyState* out);

// The package's two files as they were, to put back.
struct ChronyFiles {
  bool conf_existed = false, sources_existed = false;
  std::string conf, sources;
};

// Writes the package's files so that chrony serves time exactly when `serve`
// and follows exactly `servers` (names of [A-Za-z0-9.:-], at most 255 bytes
// each). Refused, with nothing written, when the administrator's files say
// otherwise (a server or an `allow` there that the request would take away,
// or a chrony.conf that does not read the package's folders). `*previous`
// gets the files as they were. 0 or an error code, with the error recorded.
int WriteChrony(const std::string& chrony_conf, bool serve, const std::vector<std::string>& servers,
                ChronyFiles* previous);

// Puts the package's files back as `previous` holds them. 0 or an error code.
int RestoreChrony(const std::string& chrony_conf, const ChronyFiles& previous);

}  // namespace live
}  // namespace appliance
