// chrony's configuration files: read all, write only the package's own,
// and only lines of the two kinds they may hold.
#include "chrony.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "file_io.h"
#include "last_error.h"
#include "qlib_core.h"
#include "systemd_units.h"

namespace appliance {
namespace live {
namespace {

// The folders beside chrony.conf that hold the package's two files.
struct Paths {
  // `conf` needs a slash: everything before the last one is the folder. "/etc/chrony/chrony.conf"
  // gives "/etc/chrony", so `own_conf` becomes "/etc/chrony/conf.d/qiro-webapi.conf".
  explicit Paths(const std::string& conf) : conf(conf) {
    const std::string dir = conf.substr(0, conf.rfind('/'));
    conf_dir = dir + "/conf.d";
    sources_dir = dir + "/sources.d";
    own_conf = conf_dir + "/qiro-webapi.conf";
    own_sources = sources_dir + "/qiro-webapi.sources";
  }
  std::string conf, conf_dir, sources_dir, own_conf, own_sources;
};
// chrony.conf may include files that include others; a loop stops here.
const int kMaxDepth = 8;

// Records the text and hands `code` back, so a caller can record and return in one statement.
int Fail(int code, const std::string& text) {
  RecordErrorText(code, text, __FILE__, __LINE__);
  return code;
}

bool ValidServerName(const std::string& name) {
  // A leading '-' would read as an option.
  if (name.empty() || name.size() > 255 || name[0] == '-') return false;
  // No space, line break or comment mark passes, so a name stays one word when PlanChrony puts it
  // into a "server NAME iburst" line. The colon lets IPv6 addresses through.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == ':' || c == '-';
  });
}

// The files of `dir` whose names match `pattern`, sorted, as paths.
std::vector<std::string> FilesIn(const std::string& dir, const char* pattern) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened counts as one without files, not as an error.
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.' && fnmatch(pattern, entry->d_name, 0) == 0) {
      names.push_back(dir + "/" + entry->d_name);
    }
  }
  closedir(d);
  // readdir gives no fixed order. Sorting keeps the order of the servers, and which file is named
  // as the first with an `allow`, the same from one read to the next.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the configuration depth first, following confdir, sourcedir and include into nested Read
// calls that all add to the same `*out`. It keeps a reference to the Paths, which must outlive it.
class Reader {
 public:
  Reader(const Paths& paths, ChronyState* out) : paths_(paths), out_(out) {}

  // Reads `path`; `required` makes a missing file an error.
  int Read(const std::string& path, bool required, int depth) {
    // The main file is depth 0, so files down to depth 8 are read and depth 9 fails. A file that
    // includes itself therefore ends in an error instead of endless recursion.
    if (depth > kMaxDepth) {
      return Fail(kErrMalformed, "chrony: includes nested too deeply at " + path);
    }
    std::string content;
    const int code = ReadFile(path, &content);
    if (code == kErrNotFound && !required) return 0;
    if (code != 0) return Fail(code, CurrentNote());
    // Own files are told apart by the text of their path. FilesIn builds paths as folder, slash,
    // name, which is the form Paths uses. What stands in any other file counts as the
    // administrator's.
    const bool own = path == paths_.own_conf || path == paths_.own_sources;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string directive, argument;
      words >> directive >> argument;
      if (directive.empty() || std::string("#!;%").find(directive[0]) != std::string::npos) {
        continue;
      }
      if (directive == "server" || directive == "pool" || directive == "peer") {
        if (argument.empty()) continue;
        // `servers` takes every source, the package's own included. `admin_servers` and
        // `admin_server_files` grow together, so index i of one belongs to index i of the other;
        // PlanChrony relies on that to name the file.
        out_->servers.push_back(argument);
        if (!own) {
          out_->admin_servers.push_back(argument);
          out_->admin_server_files.push_back(path);
        }
      } else if (directive == "port" && !argument.empty()) {
        // The last port line read wins. Text that is not a number gives 0, which ChronyServes
        // takes as not serving.
        out_->port = std::atoi(argument.c_str());
      } else if (directive == "allow") {
        out_->serving = true;
        // Only the first such file is kept; PlanChrony names it when it refuses to turn serving
        // off.
        if (!own && !out_->admin_serving) {
          out_->admin_serving = true;
          out_->admin_serving_file = path;
        }
      } else if (directive == "confdir" || directive == "sourcedir") {
        // One or more folders: *.conf or *.sources files in them.
        const bool conf = directive == "confdir";
        // The clear matters: at the end of the line a failed read leaves the string as it was, so
        // without it the last folder would come round forever. Cleared, it stays empty and ends
        // the loop.
        for (std::string dir = argument; !dir.empty(); dir.clear(), words >> dir) {
          // Noted before the folder is listed, so a folder that is still empty or absent counts as
          // read by chrony.
          if (dir == paths_.conf_dir && conf) out_->reads_conf_dir = true;
          if (dir == paths_.sources_dir && !conf) out_->reads_sources_dir = true;
          if (dir[0] != '/') continue;
          for (const std::string& file : FilesIn(dir, conf ? "*.conf" : "*.sources")) {
            // The listing may be out of date by now, so a file that is gone is passed over. Any
            // other failure ends the whole read, leaving `*out` partly filled.
            const int r = Read(file, false, depth + 1);
            if (r != 0) return r;
          }
        }
      } else if (directive == "include" && !argument.empty() && argument[0] == '/') {
        const size_t slash = argument.rfind('/');
        const std::string dir = slash == 0 ? "" : argument.substr(0, slash);
        const std::string pattern = argument.substr(slash + 1);
        for (const std::string& file : FilesIn(dir.empty() ? "/" : dir, pattern.c_str())) {
          const int r = Read(file, false, depth + 1);
          if (r != 0) return r;
        }
      }
    }
    return 0;
  }

 private:
  const Paths& paths_;
  ChronyState* out_;
};

// The file a write of `path` must replace: the package makes its two files
// links into a folder of its own, and a write that replaced the link would
// leave chrony reading a file outside that folder (and fail where chrony's
// folders are read-only to the writer, as for the package's helper).
std::string WriteTarget(const std::string& path) {
  std::string target = path;
  // The bound ends the walk when links point at each other in a circle.
  for (int hops = 0; hops < 8; ++hops) {
    char link[4096];
    // readlink does not terminate its result, so one byte is held back for the terminator.
    const ssize_t n = readlink(target.c_str(), link, sizeof(link) - 1);
    // A regular file and a path that does not exist both fail here and end the walk. For a
    // dangling link the target is thus the missing file it points to.
    if (n <= 0) break;
    link[n] = '\0';
    // A relative link counts from the folder that holds it: "../x" found in "/a/b/own.conf"
    // becomes "/a/b/../x".
    target = link[0] == '/' ? std::string(link) : target.substr(0, target.rfind('/') + 1) + link;
  }
  return target;
}

// Starts with '#', so ReadChronyLines skips it and reads back just the lines that were put.
const char kHeader[] =
    "# Written by qiro-webapi's time-server switch; changes here are replaced.\n";

// Replaces the whole file. With no lines it leaves the header alone, which is how earlier settings
// are taken away.
int Put(const std::string& path, const std::vector<std::string>& lines) {
  std::string content = kHeader;
  for (const std::string& line : lines) content += line + "\n";
  const int code = ReplaceFile(WriteTarget(path), content, 0644);
  return code == 0 ? 0 : Fail(code, CurrentNote());
}

// Splits at each single space and keeps empty words, so KindOfChronyLine refuses doubled or
// trailing spaces: "allow  all" gives three words, "allow " gives two with the second empty. There
// is always at least one word, even for an empty line.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t space = line.find(' ', at);
    words.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return words;
}

// An address, or an address and a prefix length, as `allow` and `deny`
// take them: IPv4 or IPv6 in their usual notation.
bool ValidSubnet(const std::string& text) {
  // Without a slash, substr takes the whole text as the address.
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  unsigned char bytes[16];
  int bits = -1;
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    bits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    bits = 128;
  } else {
    return false;
  }
  if (slash == std::string::npos) return true;
  const std::string length = text.substr(slash + 1);
  // Digits only, so no sign or space gets through, and at most three of them, so atoi cannot
  // overflow. The value is then held against the family's width: /33 is refused after an IPv4
  // address and accepted after an IPv6 one.
  if (length.empty() || length.size() > 3 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::atoi(length.c_str()) <= bits;
}

// Whether a UDP socket of this machine is bound to `port` and connected to
// nobody: a server's socket. Asked of the kernel's socket diagnostics, one
// dump per address family.
int UdpPortBound(int port, bool* bound) {
  *bound = false;
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Fail(kErrIo, std::string("chrony: socket diagnostics: ") + strerror(errno));
    // Bounds each recv to one second, so a missing answer becomes an error rather than a hang.
    struct timeval wait = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask;
    memset(&ask, 0, sizeof(ask));
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_UDP;
    // Asks for sockets in every state; the choice is made below from the ports of each entry.
    ask.request.idiag_states = ~0u;
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
      const int err = errno;
      close(fd);
      return Fail(kErrIo, std::string("chrony: socket diagnostics: ") + strerror(err));
    }
    bool done = false;
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE, even after a match.
    while (!done) {
      alignas(nlmsghdr) char buffer[16384];
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // An empty read sets no errno, so EIO stands in for it.
        const int err = n < 0 ? errno : EIO;
        close(fd);
        return Fail(kErrIo, std::string("chrony: socket diagnostics: ") + strerror(err));
      }
      // NLMSG_NEXT also lowers `n` by the length of the message it steps over, which is what ends
      // this loop.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          close(fd);
          // Netlink carries the error as a negative errno, hence the sign change.
          return Fail(kErrIo, std::string("chrony: socket diagnostics: ") + strerror(-e->error));
        }
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Ports arrive in network byte order. A peer port of 0 means unconnected, so a client's
        // socket connected to its time server does not count.
        if (ntohs(d->id.idiag_sport) == port && d->id.idiag_dport == 0) *bound = true;
      }
    }
    close(fd);
    // One family is enough; IPv6 is asked only when IPv4 shows no such socket.
    if (*bound) return 0;
  }
  return 0;
}

}  // namespace

const char kChronyRequestPath[] = "/var/lib/qiro-webapi/chrony/request";
const char kChronyHelperUnit[] = "qiro-webapi-chrony.service";
const char kChronyHelperConf[] = "/etc/chrony/chrony.conf";

int ReadChrony(const std::string& chrony_conf, ChronyState* out) {
  *out = ChronyState();
  const Paths paths(chrony_conf);
  Reader reader(paths, out);
  return reader.Read(paths.conf, true, 0);
}

// The one test of what the package's files may hold, used both when a request is parsed and before
// lines are written. Anything not plainly one of the two kinds is kNone.
ChronyLineKind KindOfChronyLine(const std::string& line) {
  if (line.empty() || line.size() > 300) return ChronyLineKind::kNone;
  const std::vector<std::string> words = Words(line);
  const std::string& directive = words[0];
  if (directive == "allow" || directive == "deny") {
    if (words.size() == 1) return ChronyLineKind::kConf;
    if (words.size() == 2 && (words[1] == "all" || ValidSubnet(words[1]))) {
      return ChronyLineKind::kConf;
    }
    return ChronyLineKind::kNone;
  }
  if (directive == "server" || directive == "pool") {
    if (words.size() < 2 || words.size() > 3 || !ValidServerName(words[1])) {
      return ChronyLineKind::kNone;
    }
    if (words.size() == 3 && words[2] != "iburst") return ChronyLineKind::kNone;
    return ChronyLineKind::kSources;
  }
  return ChronyLineKind::kNone;
}

// Takes all or nothing: one bad line empties `*out` again, so a caller never acts on half a
// request.
int ParseChronyLines(const std::string& text, ChronyLines* out) {
  *out = ChronyLines();
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counted before blank and comment lines are skipped, so the number in the error is the line's
    // place in the text.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    switch (KindOfChronyLine(line)) {
      case ChronyLineKind::kConf:
        out->conf.push_back(line);
        break;
      case ChronyLineKind::kSources:
        out->sources.push_back(line);
        break;
      case ChronyLineKind::kNone:
        *out = ChronyLines();
        return Fail(kErrBadArgument,
                    "chrony: line " + std::to_string(number) +
                        " is not an allow or deny line of a subnet, nor a server or pool line "
                        "of a name; nothing was written");
    }
  }
  return 0;
}

// For valid lines ParseChronyLines gives the same two lists back, since it sorts lines by kind and
// keeps their order within each.
std::string ChronyRequestText(const ChronyLines& lines) {
  std::string text;
  for (const std::string& line : lines.conf) text += line + "\n";
  for (const std::string& line : lines.sources) text += line + "\n";
  return text;
}

int ReadChronyLines(const std::string& chrony_conf, ChronyLines* out) {
  *out = ChronyLines();
  const Paths paths(chrony_conf);
  for (const std::string* path : {&paths.own_conf, &paths.own_sources}) {
    std::string content;
    const int code = ReadFile(*path, &content);
    // A file not there yet simply adds no lines.
    if (code == kErrNotFound) continue;
    if (code != 0) return Fail(code, CurrentNote());
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      (path == &paths.own_conf ? out->conf : out->sources).push_back(line);
    }
  }
  return 0;
}

int PutChronyLines(const std::string& chrony_conf, const ChronyLines& lines) {
  // Both lists are checked in full before the first write, so a refused line leaves both files
  // untouched.
  for (const std::string& line : lines.conf) {
    if (KindOfChronyLine(line) != ChronyLineKind::kConf) {
      return Fail(kErrBadArgument, "chrony: not an allow or deny line; nothing was written");
    }
  }
  for (const std::string& line : lines.sources) {
    if (KindOfChronyLine(line) != ChronyLineKind::kSources) {
      return Fail(kErrBadArgument, "chrony: not a server or pool line; nothing was written");
    }
  }
  const Paths paths(chrony_conf);
  // The two files are replaced one after the other. If the second write fails, the first already
  // holds its new lines.
  const int code = Put(paths.own_conf, lines.conf);
  return code != 0 ? code : Put(paths.own_sources, lines.sources);
}

// Works out the lines and writes nothing. `servers` is the complete wanted list, the
// administrator's included: if they set a, asking for a, b, b yields one line, "server b iburst",
// while asking for b alone is refused because a would have to go.
int PlanChrony(const std::string& chrony_conf, bool serve, const std::vector<std::string>& servers,
               ChronyLines* out) {
  *out = ChronyLines();
  const Paths paths(chrony_conf);
  for (const std::string& name : servers) {
    if (!ValidServerName(name)) {
      return Fail(kErrBadArgument, "chrony: \"" + name + "\" is not a server name");
    }
  }
  ChronyState state;
  int code = ReadChrony(chrony_conf, &state);
  if (code != 0) return code;
  if (!state.reads_conf_dir) {
    return Fail(kErrMalformed, "chrony: " + paths.conf + " reads no confdir " + paths.conf_dir +
                                   ", where the time-server switch lives");
  }
  if (!serve && state.admin_serving) {
    return Fail(kErrBadArgument, "chrony: " + state.admin_serving_file +
                                     " says allow; serving time can be turned off only there");
  }
  std::vector<std::string> own;
  for (const std::string& name : servers) {
    const bool admin = std::find(state.admin_servers.begin(), state.admin_servers.end(), name) !=
                       state.admin_servers.end();
    if (!admin && std::find(own.begin(), own.end(), name) == own.end()) own.push_back(name);
  }
  for (size_t i = 0; i < state.admin_servers.size(); ++i) {
    if (std::find(servers.begin(), servers.end(), state.admin_servers[i]) == servers.end()) {
      return Fail(kErrBadArgument, "chrony: server " + state.admin_servers[i] + " is set in " +
                                       state.admin_server_files[i] +
                                       ", which is the administrator's; remove it there");
    }
  }
  // Asked only when there is a server to add, so serving can be switched without any sourcedir.
  if (!own.empty() && !state.reads_sources_dir) {
    return Fail(kErrMalformed, "chrony: " + paths.conf + " reads no sourcedir " +
                                   paths.sources_dir + ", where added servers live");
  }
  // Not serving is expressed by the absence of the line; no deny is written.
  if (serve) out->conf.push_back("allow");
  for (const std::string& name : own) out->sources.push_back("server " + name + " iburst");
  return 0;
}

int SwitchChrony(const std::string& chrony_conf, const std::string& lock_path, bool serve,
                 const std::vector<std::string>& servers, const ChronyWrite& write,
                 const std::function<int()>& restart) {
  // Held until return, so planning, writing, restarting and any putting back are one step to other
  // holders of the lock.
  FileLock lock(lock_path);
  if (lock.status() != 0) return Fail(lock.status(), CurrentNote());
  ChronyLines lines, previous;
  int code = PlanChrony(chrony_conf, serve, servers, &lines);
  if (code != 0) return code;
  if ((code = ReadChronyLines(chrony_conf, &previous)) != 0) return code;
  // Asked for what is so already (the lines stand and chrony serves or not
  // as they say): nothing to do, as for a start of a running service. When
  // chrony does otherwise (it has not read its files since they changed),
  // it is restarted on them.
  bool serves = false;
  if (lines == previous && ChronyServes(chrony_conf, &serves) == 0 && serves == serve) return 0;
  code = lines == previous ? 0 : write(lines);
  // Also true when the lines already stood and no write was needed; a restart is due in either
  // case.
  const bool written = code == 0;
  if (written) code = restart();
  if (code == 0) return 0;
  const int first = code;
  // Copied now, because the write and restart below may record errors of their own.
  const std::string error = QLIBErrText();
  // Put back and restarted on the earlier lines before the lock is let go,
  // so that no other switch reads the half-done state as its "previous".
  int again = write(previous);
  // After a failed write chrony was not restarted, so only the files need putting back.
  if (again == 0 && written) again = restart();
  const std::string back = again == 0 ? " (chrony's earlier settings were put back)"
                                      : "; putting chrony's earlier settings back failed too: " +
                                            std::string(QLIBErrText());
  // The first failure's code is returned even when the earlier settings came back, as the switch
  // did not happen.
  return Fail(first, error + back);
}

int ChronyServes(const std::string& chrony_conf, bool* serves) {
  *serves = false;
  ChronyState state;
  int code = ReadChrony(chrony_conf, &state);
  if (code != 0) return code;
  // Without an `allow`, or with a port outside 1 to 65535, the answer is false and no sockets are
  // looked at.
  if (!state.serving || state.port <= 0 || state.port > 65535) return 0;
  return UdpPortBound(state.port, serves);
}

int ChronyStatus(const std::string& chrony_conf, const std::string& unit, int* status) {
  int unit_status = 0;
  int code = UnitStatus(unit, &unit_status);
  if (code != 0) return code;
  bool serves = false;
  // The files and sockets matter only for unit status 1: with no server socket bound it turns into
  // 2. Other values pass through unchanged, and `*status` is set only on success.
  if (unit_status == 1 && (code = ChronyServes(chrony_conf, &serves)) != 0) return code;
  *status = unit_status == 1 && !serves ? 2 : unit_status;
  return 0;
}

// Judged from the files alone, without asking whether a socket is bound: 1 when an `allow` was
// read, else 2.
int ChronyRunKey(const std::string& chrony_conf, int* run_key) {
  ChronyState state;
  const int code = ReadChrony(chrony_conf, &state);
  if (code != 0) return code;
  *run_key = state.serving ? 1 : 2;
  return 0;
}

}  // namespace live
}  // namespace appliance
