// chrony's configuration as the NTP switch sees it: whether this machine
// serves time and the servers it follows.
//
// The administrator's own files (chrony.conf and what it includes) are read,
// never written. What the switch changes lives in two files of this
// package's own, in the folders beside chrony.conf that Debian's chrony.conf
// reads: conf.d/qiro-webapi.conf (`allow`/`deny` lines: whether chrony
// serves time) and sources.d/qiro-webapi.sources (`server`/`pool` lines:
// servers added here). Nothing else is ever written to them: every line is
// checked (ChronyLineKind) on the way in, wherever it comes from. The
// package makes both files links into a folder of root's own
// (/var/lib/qiro-webapi-chrony); a write replaces the file a link names and
// leaves the link as it is. The unprivileged server cannot write them: it
// hands the lines to the package's root helper (qiro-chrony-switch, run by
// qiro-webapi-chrony.service), which checks them again and writes them.
//
// `chrony_conf` is the machine's own path of chrony.conf (normally
// /etc/chrony/chrony.conf): chrony's files are the machine's, whatever the
// appliance root. Safe from several threads and processes: a switch holds
// its lock file from the first read to the last write.
#pragma once

#include <functional>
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
  int port = 123;                    // the NTP port chronyd serves on (`port`; 0: none)
};

// Reads chrony.conf and the files it includes (confdir, sourcedir, include).
// 0 or an error code, with the error recorded (a missing chrony.conf is
// kErrNotFound: chrony is not installed under this root).
int ReadChrony(const std::string& chrony_conf, ChronyState* out);

// The lines of the package's two files, comments left out.
struct ChronyLines {
  std::vector<std::string> conf;     // conf.d/qiro-webapi.conf: allow and deny lines
  std::vector<std::string> sources;  // sources.d/qiro-webapi.sources: server and pool lines
  bool operator==(const ChronyLines& o) const { return conf == o.conf && sources == o.sources; }
};

// Which of the package's files may hold `line`: kConf for `allow` or `deny`
// alone, with `all`, or with an IPv4/IPv6 address or subnet; kSources for
// `server` or `pool` with a host name or address of [A-Za-z0-9.:-] (not
// starting with '-', at most 255 bytes) and optionally `iburst`, words
// separated by one space; kNone for anything else (`user`, `cmdallow`,
// `bindcmdaddress`, `pidfile`, other options, control characters ...).
enum class ChronyLineKind { kNone, kConf, kSources };
ChronyLineKind KindOfChronyLine(const std::string& line);

// The lines of a request (one a line, `#` comments and blank lines
// skipped), sorted into the two files. 0, or kErrBadArgument with the error
// recorded naming the first line that may not be written by its number
// (never its text: the text may come from a file its writer could not read).
int ParseChronyLines(const std::string& text, ChronyLines* out);
// The request text of `lines`, as ParseChronyLines reads it.
std::string ChronyRequestText(const ChronyLines& lines);

// What the package's two files hold now (a missing file holds nothing).
// 0 or an error code, recorded.
int ReadChronyLines(const std::string& chrony_conf, ChronyLines* out);

// Writes the package's two files to hold exactly `lines` (every line
// checked first: nothing is written when one may not be), each replacing
// the file a link names, never the link. 0 or an error code, recorded.
int PutChronyLines(const std::string& chrony_conf, const ChronyLines& lines);

// The lines that make chrony serve time exactly when `serve` and follow
// exactly `servers` (names as KindOfChronyLine takes them). Refused when
// the administrator's files say otherwise (a server or an `allow` there
// that the request would take away, or a chrony.conf that does not read the
// package's folders). 0 or an error code, recorded.
int PlanChrony(const std::string& chrony_conf, bool serve, const std::vector<std::string>& servers,
               ChronyLines* out);

// A switch: with the lock file `lock_path` held throughout, plans the lines
// (PlanChrony), has `write` put them in place (unless they stand), then
// `restart` make chrony read them; nothing is done when the lines stand and
// chrony serves or not as they say. When the write or the restart fails the earlier lines are put
// back with `write` and chrony restarted on them, still under the lock, so
// that no other switch sees or writes the files in between; the error then
// says whether putting them back worked. `write` and `restart` return 0 or
// an error code with the error recorded (RecordErrorText). 0 or an error code, recorded.
using ChronyWrite = std::function<int(const ChronyLines&)>;
int SwitchChrony(const std::string& chrony_conf, const std::string& lock_path, bool serve,
                 const std::vector<std::string>& servers, const ChronyWrite& write,
                 const std::function<int()>& restart);

// Whether chrony serves time as its files say: some file says `allow` and a
// UDP socket is bound to its NTP port on this machine (chronyd opens that
// port only when an allow is in effect). 0 or an error code, recorded.
int ChronyServes(const std::string& chrony_conf, bool* serves);

// The NTP server's state with chrony: 1 running when chrony's unit is
// active and it serves (ChronyServes), 2 when it does not serve, 4 when the
// unit failed. And its start setting: 1 when chrony's files say `allow`
// (chrony serves from its start), 2 otherwise. 0 or an error code, recorded.
int ChronyStatus(const std::string& chrony_conf, const std::string& unit, int* status);
int ChronyRunKey(const std::string& chrony_conf, int* run_key);

// The root helper's side, fixed at build time: the request the server
// writes, the unit that runs the helper on it, and the chrony.conf it
// writes beside.
extern const char kChronyRequestPath[];  // /var/lib/qiro-webapi/chrony/request
extern const char kChronyHelperUnit[];   // qiro-webapi-chrony.service
extern const char kChronyHelperConf[];   // /etc/chrony/chrony.conf

}  // namespace live
}  // namespace appliance
