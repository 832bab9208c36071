// chrony's configuration files: read all, write only the package's own.
#include "chrony.h"

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "file_io.h"
#include "last_error.h"
#include "root.h"

namespace appliance {
namespace live {
namespace {

// Parses chrony.conf and what it includes into a ChronyState, and rewrites the package's two files
// so that the machine serves time and follows servers as asked. Reading recurses through Reader,
// which tells the package's files from the administrator's by path. WriteChrony checks the names,
// takes this lock, reads the current state, refuses what the administrator's files rule out, saves
// the old contents and only then writes. RestoreChrony puts those saved contents back, both for
// callers and when WriteChrony's second write fails.
const char kLock[] = "/var/lock/chrony-switch.lock";

// The folders beside chrony.conf that hold the package's two files.
struct Paths {
  // Needs a path with a slash in it: /etc/chrony/chrony.conf gives
  // /etc/chrony/conf.d/qiro-webapi.conf and /etc/chrony/sources.d/qiro-webapi.sources.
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

int Fail(int code, const std::string& text) {
  RecordErrorText(code, text, __FILE__, __LINE__);
  return code;
}

bool ValidServerName(const std::string& name) {
  // A leading '-' would read as an option.
  if (name.empty() || name.size() > 255 || name[0] == '-') return false;
  // Accepted names are pasted unquoted into a "server NAME iburst" line, so a space or newline
  // here would change what that line says.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == ':' || c == '-';
  });
}

// The files of `dir` whose names match `pattern`, sorted, as paths.
std::vector<std::string> FilesIn(const std::string& dir, const char* pattern) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened counts as an empty one, so a confdir naming a missing folder is
  // no error.
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    if (entry->d_name[0] != '.' && fnmatch(pattern, entry->d_name, 0) == 0) {
      names.push_back(dir + "/" + entry->d_name);
    }
  }
  closedir(d);
  // readdir returns names in no set order; sorting keeps the reading order, and so the order of
  // the servers, the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the configuration depth first, adding to one ChronyState as it goes: an included file is
// read in full before the next line of the file that names it. Both the Paths and the state must
// outlive it.
class Reader {
 public:
  Reader(const Paths& paths, ChronyState* out) : paths_(paths), out_(out) {}

  // Reads `path`; `required` makes a missing file an error.
  int Read(const std::string& path, bool required, int depth) {
    // chrony.conf is depth 0, so files down to depth 8 are read and one at depth 9 fails the whole
    // read.
    if (depth > kMaxDepth) return Fail(kErrMalformed, "chrony: includes nested too deeply at " + path);
    std::string content;
    const int code = ReadFile(path, &content);
    // Included files come from a folder listing and may be gone by the time they are opened; that
    // is passed over.
    if (code == kErrNotFound && !required) return 0;
    if (code != 0) return Fail(code, CurrentNote());
    // Compared as text, so a file counts as the package's own only when reached by the same
    // spelling that Paths built.
    const bool own = path == paths_.own_conf || path == paths_.own_sources;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string directive, argument;
      // Only the first argument matters for most directives: "server a.example iburst" yields
      // a.example and the options are ignored.
      words >> directive >> argument;
      if (directive.empty() || std::string("#!;%").find(directive[0]) != std::string::npos) {
        continue;
      }
      if (directive == "server" || directive == "pool" || directive == "peer") {
        if (argument.empty()) continue;
        out_->servers.push_back(argument);
        if (!own) {
          // The two lists grow together, so index i in one names the file of server i in the
          // other.
          out_->admin_servers.push_back(argument);
          out_->admin_server_files.push_back(path);
        }
      } else if (directive == "allow") {
        out_->serving = true;
        if (!own && !out_->admin_serving) {
          out_->admin_serving = true;
          out_->admin_serving_file = path;
        }
      } else if (directive == "confdir" || directive == "sourcedir") {
        // One or more folders: *.conf or *.sources files in them.
        const bool conf = directive == "confdir";
        // The clear ends the loop: at the end of the line the extraction fails and leaves the
        // string untouched, so the last folder would otherwise be read again and again.
        for (std::string dir = argument; !dir.empty(); dir.clear(), words >> dir) {
          // Set from the directive alone, even if the folder is missing or empty, since a write
          // needs to know only that chrony looks there.
          if (dir == paths_.conf_dir && conf) out_->reads_conf_dir = true;
          if (dir == paths_.sources_dir && !conf) out_->reads_sources_dir = true;
          if (dir[0] != '/') continue;
          for (const std::string& file : FilesIn(dir, conf ? "*.conf" : "*.sources")) {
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

// A missing file is a normal answer, reported through `existed` with code 0; other failures are
// recorded and returned.
int ReadOwn(const std::string& path, bool* existed, std::string* content) {
  const int code = ReadFile(path, content);
  *existed = code == 0;
  if (code == kErrNotFound) return 0;
  return code == 0 ? 0 : Fail(code, CurrentNote());
}

// The file a write of `path` must replace: the package may make its two
// files links into a folder the server may write (its state folder), so
// that the server needs no write access to chrony's folders.
std::string WriteTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 8; ++hops) {
    char link[4096];
    const ssize_t n = readlink(target.c_str(), link, sizeof(link) - 1);
    // readlink fails on a regular file and on a missing one, which ends the walk; a link to a file
    // not yet created therefore still yields that file's path.
    if (n <= 0) break;
    link[n] = '\0';
    // A relative link is resolved against the folder of the link itself: /a/b/x pointing to ../y
    // becomes /a/b/../y.
    target = link[0] == '/' ? std::string(link) : target.substr(0, target.rfind('/') + 1) + link;
  }
  return target;
}

// With `exists` false the content is ignored and the file is removed; if the path is a link, its
// target goes and the link stays.
int Put(const std::string& path, bool exists, const std::string& content) {
  const std::string target = WriteTarget(path);
  const int code = exists ? ReplaceFile(target, content) : RemoveFile(target);
  return code == 0 ? 0 : Fail(code, CurrentNote());
}

}  // namespace

int ReadChrony(const std::string& chrony_conf, ChronyState* out) {
  *out = ChronyState();
  const Paths paths(chrony_conf);
  Reader reader(paths, out);
  return reader.Read(paths.conf, true, 0);
}

int WriteChrony(const std::string& chrony_conf, bool serve, const std::vector<std::string>& servers,
                ChronyFiles* previous) {
  const Paths paths(chrony_conf);
  for (const std::string& name : servers) {
    if (!ValidServerName(name)) {
      return Fail(kErrBadArgument, "chrony: \"" + name + "\" is not a server name");
    }
  }
  FileLock lock(UnderRoot(kLock));
  if (lock.status() != 0) return Fail(lock.status(), CurrentNote());
  ChronyState state;
  // Read under the lock, so another WriteChrony cannot change the package's files between these
  // checks and the writes.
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
    // Servers the administrator already has are not written a second time, and repeats are
    // dropped: a request for a, b, b with a set by the administrator leaves only b.
    const bool admin = std::find(state.admin_servers.begin(), state.admin_servers.end(), name) !=
                       state.admin_servers.end();
    if (!admin && std::find(own.begin(), own.end(), name) == own.end()) own.push_back(name);
  }
  // The request must name every server of the administrator's: if they set a and the request is
  // just b, it is refused.
  for (size_t i = 0; i < state.admin_servers.size(); ++i) {
    if (std::find(servers.begin(), servers.end(), state.admin_servers[i]) == servers.end()) {
      return Fail(kErrBadArgument, "chrony: server " + state.admin_servers[i] + " is set in " +
                                       state.admin_server_files[i] +
                                       ", which is the administrator's; remove it there");
    }
  }
  if (!own.empty() && !state.reads_sources_dir) {
    return Fail(kErrMalformed, "chrony: " + paths.conf + " reads no sourcedir " +
                                   paths.sources_dir + ", where added servers live");
  }

  // Both files are saved before either is written, because the undo below needs the pair.
  if ((code = ReadOwn(paths.own_conf, &previous->conf_existed, &previous->conf)) != 0) return code;
  if ((code = ReadOwn(paths.own_sources, &previous->sources_existed, &previous->sources)) != 0) {
    return code;
  }
  const std::string header =
      "# Written by qiro-webapi's time-server switch; changes here are replaced.\n";
  std::string conf = header;
  // With `serve` false the file is still written, holding just the header, which drops an earlier
  // allow.
  if (serve) conf += "# Serve time to any client that reaches this machine.\nallow\n";
  std::string sources = header;
  for (const std::string& name : own) sources += "server " + name + " iburst\n";
  if ((code = Put(paths.own_conf, true, conf)) != 0) return code;
  // With no servers to add, an existing file is cut down to its header, and none is created where
  // there was none.
  if ((code = Put(paths.own_sources, !own.empty() || previous->sources_existed, sources)) != 0) {
    // The first file is already replaced here, so both are put back; the caller gets the code of
    // the failed write, not that of the undo.
    RestoreChrony(chrony_conf, *previous);
    return code;
  }
  return 0;
}

// Takes no lock itself, as WriteChrony calls it while holding one. The second file is tried even
// if the first fails, and the first error is the one returned.
int RestoreChrony(const std::string& chrony_conf, const ChronyFiles& previous) {
  const Paths paths(chrony_conf);
  int code = Put(paths.own_conf, previous.conf_existed, previous.conf);
  const int other = Put(paths.own_sources, previous.sources_existed, previous.sources);
  return code != 0 ? code : other;
}

}  // namespace live
}  // namespace appliance
