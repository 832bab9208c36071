// qiro-webapi: loads the web-API modules of this installation and answers
// requests on the command line (call, list) or over HTTP (serve), and prints
// sign-in addresses for a server's page (signin).
//
// Exit status: 0 done; for call's error answers the sysexits-style status of
// their class (answer_class.h); 1 a server that cannot start; 2 a command
// line that cannot be understood, a root that is refused or modules that
// cannot be loaded.
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "activity_log.h"
#include "answer_class.h"
#include "appliance_seam.h"
#include "call_pipeline.h"
#include "dispatch.h"
#include "http_engine.h"
#include "install_paths.h"
#include "json_strict.h"
#include "listen_address.h"
#include "log_format.h"
#include "module_loader.h"
#include "password_check.h"
#include "qiro_request.h"
#include "remote_call.h"
#include "routes.h"
#include "serve.h"
#include "sessions.h"
#include "token.h"

#ifndef QIRO_VERSION
#error "QIRO_VERSION comes from the build (CMake's project version)"
#endif

namespace {

// Shared by serve and signin, so that with no --listen on either side the printed sign-in address
// matches the server's. It is a loopback address, which lets serve run plain HTTP without
// --insecure-http.
constexpr char kDefaultListen[] = "127.0.0.1:5080";
// The highest --session-timeout, itself allowed: 30 * 24 * 3600 = 2,592,000 seconds. The LL suffix
// makes the product 64-bit from the first factor on.
constexpr int64_t kMaxSessionSeconds = 30LL * 24 * 3600;

// One command's options as parsed: the value of each option given (the last
// one, or all of a repeatable one), and the positional arguments.
struct Parsed {
  // Keyed by the option's full name with its dashes. Parse creates an entry only by pushing a
  // value into it, so a list found here is never empty, which Get relies on when it calls back().
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positional;
  // Parse goes on after seeing --help, so a later mistake on the same line still wins: `list
  // --help --bogus` is a usage error, not a help page.
  bool help = false;

  bool Has(const std::string& name) const { return options.count(name) != 0; }
  // "" stands for "not given" without ambiguity, because Parse refuses an empty value. For a
  // repeatable option this is the last value; callers that want them all read `options` directly.
  std::string Get(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? "" : it->second.back();
  }
};

// One row of the command table. Parse takes its rules from here, and the usage and help texts take
// the synopsis, which begins with the command's own name. An aggregate, so a row may leave out the
// trailing lists; the order of the members is the order of the values in Commands().
struct Command {
  const char* name;
  const char* synopsis;
  // The options that take a value; every one may be written --name VALUE or
  // --name=VALUE.
  std::vector<std::string> value_options;
  // Options after the first positional argument are taken as positional
  // (call's NAME=VALUE parameters).
  bool options_first;
  // The options that may be given more than once; any other is refused the
  // second time, as a repeated field of an HTTP request is.
  std::vector<std::string> repeatable = {};
  // The options that take no value (--name alone).
  std::vector<std::string> flags = {};

  // Parse asks this before it rejects a name as unknown, so a flag belongs in `flags` alone and
  // not in `value_options` too.
  bool Flag(const std::string& name) const {
    for (const std::string& f : flags) {
      if (f == name) return true;
    }
    return false;
  }
  bool Repeatable(const std::string& name) const {
    for (const std::string& r : repeatable) {
      if (r == name) return true;
    }
    return false;
  }
};

// Built once, on first use, and never changed afterwards, so the pointers that FindCommand hands
// out stay valid until the process ends. A new command also needs a branch in PrintCommandHelp and
// one in main.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"call",
       "call --root DIR [--lang LANG] [--module-dir DIR] API VERSION METHOD [NAME=VALUE]...\n"
       "       qiro-webapi call --url URL --token-file FILE [--cacert FILE]\n"
       "                        [--url URL --token-file FILE [--cacert FILE]]... [--lang LANG]\n"
       "                        API VERSION METHOD [NAME=VALUE]...\n"
       "       qiro-webapi call --hosts FILE [--lang LANG] API VERSION METHOD [NAME=VALUE]...",
       {"--root", "--lang", "--module-dir", "--url", "--token-file", "--cacert", "--hosts"}, true,
       {"--url", "--token-file", "--cacert"}},
      {"list", "list [--module-dir DIR] [--json]", {"--module-dir"}, false, {}, {"--json"}},
      {"serve",
       "serve --root DIR [--listen ADDR:PORT] [--token-file FILE] [--viewer-token-file FILE]\n"
       "                         [--allow-host NAME]... [--session-timeout SECONDS]\n"
       "                         [--tls-cert FILE --tls-key FILE] [--insecure-http]\n"
       "                         [--connections-per-client N] [--trusted-proxy ADDR]...\n"
       "                         [--auth-socket PATH|none] [--admin-group NAME]...\n"
       "                         [--viewer-group NAME]... [--module-dir DIR] [--web-dir DIR]",
       {"--root", "--listen", "--token-file", "--viewer-token-file", "--allow-host",
        "--session-timeout", "--tls-cert", "--tls-key", "--connections-per-client",
        "--trusted-proxy", "--auth-socket", "--admin-group", "--viewer-group", "--module-dir",
        "--web-dir"},
       false,
       {"--allow-host", "--trusted-proxy", "--admin-group", "--viewer-group"},
       {"--insecure-http"}},
      {"signin", "signin --root DIR [--listen ADDR:PORT] [--token-file FILE] [--https]",
       {"--root", "--listen", "--token-file"}, false, {}, {"--https"}},
  };
  return kCommands;
}

// Exact match only, with no abbreviations. Null for an unknown name, which main turns into a usage
// error.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// For the help text: the folder that applies when neither --module-dir nor QIRO_WEBAPI_MODULES is
// given. LoadModules does not use this but host::DefaultModuleDir(), so a change of the default
// has to be made for both.
std::string DefaultModuleDirText() {
  return host::InstallPrefix() + "/lib/qiro-webapi/modules";
}

void PrintMainHelp(FILE* out) {
  fprintf(out,
          "Usage: qiro-webapi COMMAND [OPTION]... [ARGUMENT]...\n"
          "       qiro-webapi --help | --version\n"
          "Answers web-API requests with the modules of this installation, on the\n"
          "command line or over HTTP.\n"
          "\n"
          "Commands:\n"
          "  call     answer one request and print the answer as one line of JSON\n"
          "  list     print the loaded method table, one API VERSION METHOD a line\n"
          "  serve    serve the web API and the service screens' page over HTTP\n"
          "  signin   print a fresh sign-in address for the page of a server\n"
          "  help     print the help of a command: qiro-webapi help COMMAND\n"
          "\n"
          "Options:\n"
          "  -h, --help     print this help; COMMAND --help prints a command's\n"
          "      --version  print the version and exit\n"
          "\n"
          "Environment:\n"
          "  QIRO_ROOT            the appliance root when --root is not given\n"
          "  QIRO_WEBAPI_MODULES  the modules folder when --module-dir is not given\n"
          "  QIRO_WEBAPI_WEB      the page folder when --web-dir is not given\n"
          "\n"
          "Exit status: 0 done; call's error answers by their class (65 bad request,\n"
          "77 refused, 66 not found, 75 try later, 74 system failure, 70 host failure,\n"
          "69 server unreachable; qiro-webapi call --help lists them); 1 a server that\n"
          "cannot start; 2 a command line that cannot be understood, a root that is\n"
          "refused, or modules that cannot be loaded.\n");
}

void PrintRootHelp(FILE* out) {
  fprintf(out,
          "  --root DIR           the appliance root, a folder holding usr/qiro\n"
          "                       (required, or QIRO_ROOT; on the appliance: --root /)\n");
}

void PrintModuleDirHelp(FILE* out) {
  fprintf(out,
          "  --module-dir DIR     the folder whose *.so modules are loaded\n"
          "                       (default: QIRO_WEBAPI_MODULES, else %s)\n",
          DefaultModuleDirText().c_str());
}

void PrintCommandHelp(const Command& command, FILE* out) {
  // The synopsis brings its own continuation lines, already indented and with the program's name,
  // so only the first line gets the prefix here.
  fprintf(out, "Usage: qiro-webapi %s\n", command.synopsis);
  const std::string name = command.name;
  // The texts are chosen by name. A command without a branch here would print its usage line and
  // nothing more.
  if (name == "call") {
    fprintf(out,
            "Answers one request in this process and prints the answer as one line of\n"
            "JSON; the module's log lines also go to standard error. Each VALUE is JSON\n"
            "text; text that is not JSON is taken as a string (service_id=samba).\n"
            "\n"
            "Options:\n");
    PrintRootHelp(out);
    fprintf(out,
            "  --lang LANG          the language of the texts (default: the root's\n"
            "                       `language` in etc/qiroinfo.conf, else en)\n");
    PrintModuleDirHelp(out);
    fprintf(out,
            "  --url URL            ask the server at URL (http(s)://HOST:PORT/) instead\n"
            "                       of a local root; repeatable, each followed by its own\n"
            "  --token-file FILE    file holding that server's bearer token (required)\n"
            "  --cacert FILE        PEM CA certificates that server's HTTPS certificate is\n"
            "                       checked against (default: the system's)\n"
            "  --hosts FILE         ask every server of FILE, a line each:\n"
            "                       URL TOKEN_FILE [CACERT_FILE]\n"
            "                       (each exchange may take %d s)\n"
            "  -h, --help           print this help\n"
            "\n"
            "With several servers they are asked at once, and each answer is one line of\n"
            "JSON as it comes, with \"url\" and \"exit\" (the status below) added, or\n"
            "\"unreachable\" with the reason in place of the answer.\n"
            "\n"
            "Example: qiro-webapi call --root / QIRO.Core.Service 1 get service_id=samba\n"
            "Exit status: 0 a success answer; an error answer by its class: 65 a bad\n"
            "request or parameter, 77 refused (token, role, verb, Host), 66 no such API,\n"
            "method or version, 75 try again later (429, 503), 74 the system failed\n"
            "(2500, 2504, 2505, 2506; 2503 but in QIRO.Core.Service.Log and .StartSetting,\n"
            "where it is a bad parameter), 70 the host or module failed (500), 1 any other\n"
            "code; 69 a server that cannot be reached, 78 a token or CA file that cannot\n"
            "be used; 2 a command line that cannot be understood, a refused root, or\n"
            "modules that cannot be loaded. With several servers: 0 when every one\n"
            "answered success, else the status of the first that did not, in order.\n",
            host::kRemoteTimeoutSeconds);
  } else if (name == "list") {
    fprintf(out,
            "Prints the method table of the loaded modules in table order, one\n"
            "API VERSION METHOD a line.\n"
            "\n"
            "Options:\n");
    PrintModuleDirHelp(out);
    fprintf(out,
            "  --json               print one JSON array of {\"api\",\"version\",\"method\",\n"
            "                       \"changes_state\"} instead\n"
            "  -h, --help           print this help\n");
  } else if (name == "serve") {
    // Five values fill the placeholders in order: the default address, the default session length
    // in seconds, the longest session, then the default and the highest connections per client.
    // The words "12 hours" are plain text beside a computed number (12 hours is 43,200 seconds),
    // so they must be edited by hand if kSessionLifetimeMs changes.
    fprintf(out,
            "Serves the web API at /webapi and the service screens' page at / until\n"
            "SIGINT or SIGTERM, then finishes the requests in flight and exits 0. It\n"
            "prints the page's address with a one-time sign-in code; services it\n"
            "started keep running after it stops.\n"
            "\n"
            "Options:\n");
    PrintRootHelp(out);
    fprintf(out,
            "  --listen ADDR:PORT   the address to listen on (default %s; port 0\n"
            "                       takes a free port); one server per address\n"
            "  --token-file FILE    the bearer token for scripts, created with mode 0600\n"
            "                       when missing (default ROOT/etc/webapi.token)\n"
            "  --viewer-token-file FILE  the read-only token; its group may read it\n"
            "                       (0640, e.g. for a metrics scraper)\n"
            "                       (default ROOT/etc/webapi-viewer.token)\n"
            "  --allow-host NAME    a further name that the Host header may carry\n"
            "                       (repeatable; default: the listen address and localhost)\n"
            "  --session-timeout SECONDS  how long a page session lasts unused\n"
            "                       (default %lld, 12 hours; 1 to %lld)\n"
            "  --tls-cert FILE      serve HTTPS (TLS 1.2 and 1.3) with this PEM certificate\n"
            "                       chain; --tls-key FILE is its private key\n"
            "  --auth-socket PATH   the sign-in helper that checks Unix passwords\n"
            "                       (default /run/qiro-webapi-auth.sock; none: no password sign-in)\n"
            "  --admin-group NAME   members sign in as administrators (repeatable;\n"
            "                       default sudo and qiro-webapi-admins)\n"
            "  --viewer-group NAME  members sign in as viewers (repeatable;\n"
            "                       default qiro-webapi-viewers)\n"
            "  --connections-per-client N  connections one client address may hold\n"
            "                       (default %zu, 1 to %zu; 503 past it)\n"
            "  --trusted-proxy ADDR a reverse proxy's IP address: its requests are from\n"
            "                       the last address of their X-Forwarded-For (repeatable)\n"
            "  --insecure-http      serve plain HTTP on an address other than loopback,\n"
            "                       where tokens would cross the network in clear (only\n"
            "                       behind a TLS proxy on a network of its own)\n",
            kDefaultListen, static_cast<long long>(host::kSessionLifetimeMs / 1000),
            static_cast<long long>(kMaxSessionSeconds), host::EngineLimits().max_connections_per_client,
            host::EngineLimits().max_connections);
    PrintModuleDirHelp(out);
    fprintf(out,
            "  --web-dir DIR        the page folder (default: QIRO_WEBAPI_WEB, else %s)\n"
            "  -h, --help           print this help\n"
            "\n"
            "A fresh sign-in address: qiro-webapi signin --root DIR.\n"
            "Exit status: 0 stopped by a signal; 1 cannot start (e.g. the address is in\n"
            "use); 2 a command line that cannot be understood, a refused root, or\n"
            "modules that cannot be loaded.\n",
            host::DefaultWebDir().c_str());
  } else if (name == "signin") {
    // The 10 minutes are written out here, while RunSignin prints its figure from
    // kSigninCodeLifetimeMs; a change of that constant needs this text changed too.
    fprintf(out,
            "Prints a fresh sign-in address for the page of the server on this root:\n"
            "http://ADDR:PORT/#code=CODE, with a code that signs in once within 10\n"
            "minutes. It is made from the token file (which the server made), so the\n"
            "server need not be asked; reading that file is what it takes.\n"
            "\n"
            "Options:\n");
    PrintRootHelp(out);
    fprintf(out,
            "  --listen ADDR:PORT   the server's address, as given to serve\n"
            "                       (default %s)\n"
            "  --token-file FILE    the server's token file (default ROOT/etc/webapi.token)\n"
            "  --https              an https:// address, for a server with --tls-cert\n"
            "  -h, --help           print this help\n",
            kDefaultListen);
  }
}

// A command line that cannot be understood: the problem, the command's usage
// line and where its help is; exit status 2.
int Usage(const Command* command, const std::string& problem) {
  // An empty problem prints the usage lines alone.
  if (!problem.empty()) fprintf(stderr, "qiro-webapi: %s\n", problem.c_str());
  if (command != nullptr) {
    // Null `command` means that no command was recognised, so the general usage is shown instead
    // of one command's synopsis.
    fprintf(stderr, "usage: qiro-webapi %s\nTry 'qiro-webapi %s --help' for more information.\n",
            command->synopsis, command->name);
  } else {
    fprintf(stderr,
            "usage: qiro-webapi COMMAND [OPTION]... (commands: call, list, serve, signin)\n"
            "Try 'qiro-webapi --help' for more information.\n");
  }
  // Handing back the status lets a caller write `return Usage(...)` or store it for its own caller
  // in one step.
  return 2;
}

// False with `*problem` when `args` do not fit `command`.
bool Parse(const Command& command, const std::vector<std::string>& args, Parsed* parsed,
           std::string* problem) {
  // Set by a bare "--"; from then on everything is positional, even --help.
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help is asked for anywhere; no parameter can be written that way.
    if (!options_done && (arg == "--help" || arg == "-h")) {
      // The loop carries on instead of returning, so the rest of the line is still checked.
      parsed->help = true;
      continue;
    }
    // For call, the first positional argument closes the options: in `call --root / API 1 get
    // -x=1` the last item is a parameter. For the other commands options and positional arguments
    // may be mixed.
    const bool option_place =
        !options_done && !(command.options_first && !parsed->positional.empty());
    // An empty argument and a lone "-" are positional too, hence the length test before the look
    // at arg[0].
    if (!option_place || arg.size() < 2 || arg[0] != '-') {
      parsed->positional.push_back(arg);
      continue;
    }
    // Reached only where an option could stand. After call's first positional argument a "--" has
    // already been taken as positional above.
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // The first '=' splits, so --root=/a=b gives the value "/a=b". Without one, `equals` is npos
    // and substr returns the whole argument as the name.
    const std::string::size_type equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    bool known = false;
    for (const std::string& o : command.value_options) known = known || o == name;
    if (command.Flag(name)) {
      if (equals != std::string::npos) {
        *problem = name + " takes no value";
        return false;
      }
      if (parsed->Has(name)) {
        *problem = name + " is given twice";
        return false;
      }
      // A placeholder that makes Has() true; what matters for a flag is that the entry exists.
      parsed->options[name].push_back("yes");
      continue;
    }
    if (!known) {
      *problem = "unknown option " + name + " for " + command.name;
      return false;
    }
    // The value is what follows '=', or else the next argument, whatever that looks like: in
    // `--listen --token-file` the second word is the value of the first. RemoteTargets reads the
    // same arguments again and must consume them in the same way.
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      *problem = name + " needs a value";
      return false;
    }
    // Covers both `--root=` and `--root ''`. Get and RemoteTargets count on it, since both take an
    // empty string to mean that nothing was given.
    if (value.empty()) {
      *problem = name + " needs a value";
      return false;
    }
    // Checked before the push, so an option that is not repeatable holds exactly one value.
    if (parsed->Has(name) && !command.Repeatable(name)) {
      *problem = name + " is given twice";
      return false;
    }
    parsed->options[name].push_back(value);
  }
  return true;
}

// A root this user may not read (the package's belongs to the service's user
// and is closed to others) is not "not a root": it says so, and how to run
// the command instead. True when it has said so.
bool SaidUnreadable(const std::string& root) {
  // "/" is replaced by an empty prefix to give "/usr/qiro" rather than "//usr/qiro"; TakeRoot
  // builds the path the same way.
  const std::string usr_qiro = (root == "/" ? "" : root) + "/usr/qiro";
  struct stat st;
  errno = 0;
  // Both paths are tried because a closed folder can usually still be examined itself: a root of
  // mode 0700 passes the first stat, and the refusal shows only when usr/qiro inside it is looked
  // up.
  const bool denied = (stat(root.c_str(), &st) != 0 && errno == EACCES) ||
                      (stat(usr_qiro.c_str(), &st) != 0 && errno == EACCES);
  if (!denied) return false;
  fprintf(stderr, "qiro-webapi: cannot read %s: permission denied; run as its owner or with sudo\n",
          root.c_str());
  return true;
}

// The checked appliance root, absolute, set as QIRO_ROOT for the stand-in.
// Prints why and returns false when there is none or it is not a root;
// nothing is created anywhere before this has passed. The root is kept as
// given (made absolute, its links not resolved): a root reached through a
// link that is later pointed elsewhere is followed there at the next
// request, as every other path under it is.
bool TakeRoot(const Command& command, const Parsed& parsed) {
  // The option wins over the environment, and an empty QIRO_ROOT counts as not set.
  std::string root = parsed.Get("--root");
  if (root.empty()) {
    const char* env = getenv("QIRO_ROOT");
    if (env != nullptr) root = env;
  }
  if (root.empty()) {
    fprintf(stderr,
            "qiro-webapi: %s needs an appliance root: give --root DIR or set QIRO_ROOT\n"
            "  on the appliance itself:   qiro-webapi %s --root / ...\n"
            "  to try the sample root:    scripts/run.sh (in the source tree)\n"
            "Try 'qiro-webapi %s --help' for more information.\n",
            command.name, command.name, command.name);
    return false;
  }
  struct stat st;
  // Holds the reason for refusing the root; while it stays empty, the root has passed so far.
  std::string missing;
  if (stat(root.c_str(), &st) != 0) {
    missing = std::string("cannot use it: ") + strerror(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    missing = "it is not a folder";
  } else {
    const std::string usr_qiro = (root == "/" ? "" : root) + "/usr/qiro";
    if (stat(usr_qiro.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      missing = "it has no usr/qiro folder";
    }
  }
  // A relative root is put behind the working directory and then loses its trailing slashes: from
  // /srv, "box/" becomes "/srv/box". The size test keeps "/" itself from being stripped to
  // nothing. Indexing with [0] is defined because an empty root was turned away above.
  std::string absolute = root;
  if (missing.empty() && absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
      missing = std::string("cannot use it: ") + strerror(errno);
    } else {
      absolute = std::string(cwd) + "/" + absolute;
    }
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (!missing.empty()) {
    // Asked first, because a lack of permission also makes the checks above fail, and would
    // otherwise be reported as a folder that is no appliance root.
    if (SaidUnreadable(root)) return false;
    fprintf(stderr, "qiro-webapi: %s is not an appliance root: %s\n", root.c_str(),
            missing.c_str());
    return false;
  }
  // This is how the root reaches the rest of the program: ActAsRootOwner and RunSignin read
  // QIRO_ROOT back, so both must come after this function. It replaces a value already set, and it
  // runs before the modules are loaded or the server is started, since changing the environment is
  // not safe beside threads that read it.
  setenv("QIRO_ROOT", absolute.c_str(), 1);
  return true;
}

// Run as root on a root that another user owns (the package's root belongs
// to the service's user), a command would leave files that user cannot
// write: lock and state files made by root, after which the service fails
// with "Permission denied". So it acts as the root's owner instead, with
// that user's groups. False, having said why and what to run instead, when
// it cannot; true when nothing needed to change.
bool ActAsRootOwner(const Command& command, const std::vector<std::string>& args) {
  // Only root can change to another user; anyone else goes on as they are.
  if (geteuid() != 0) return true;
  const char* root = getenv("QIRO_ROOT");
  struct stat st;
  // A root that root itself owns needs no change, so the command keeps running as root there.
  if (root == nullptr || stat(root, &st) != 0 || st.st_uid == 0) return true;
  // Null when the owner's uid has no account. The number then stands in for the name, the folder's
  // group for the primary group, and the supplementary groups are emptied instead of looked up.
  const struct passwd* owner = getpwuid(st.st_uid);
  const std::string name = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
  const gid_t group = owner != nullptr ? owner->pw_gid : st.st_gid;
  // The order matters: the supplementary groups, then the group, then the user, because after
  // setuid the process may no longer change its groups. Called by root, setuid replaces the real,
  // effective and saved ids together. The last test must fail to become root again; if that
  // succeeded, the change would not be final and counts as not done. The first step that fails
  // stops the chain.
  const bool dropped =
      (owner != nullptr ? initgroups(owner->pw_name, group) == 0 : setgroups(0, nullptr) == 0) &&
      setgid(group) == 0 && setuid(st.st_uid) == 0 && geteuid() == st.st_uid && setuid(0) != 0;
  // The message offers a line that can be pasted into a shell, so the original arguments are put
  // back together with quoting.
  if (!dropped) {
    std::string again = "sudo -u " + name + " qiro-webapi " + command.name;
    for (const std::string& arg : args) {
      // Arguments made of these characters alone mean the same to a shell without quotes. An empty
      // argument has to be quoted, or it would vanish.
      const bool plain = !arg.empty() && arg.find_first_not_of(
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789_-.,/=:@%+") == std::string::npos;
      std::string quoted = "'";
      // Within single quotes a shell takes everything literally except the quote itself, which is
      // written as close, escaped quote, reopen: it's becomes 'it'\''s'. The closing quote is
      // added on the next line.
      for (const char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      again += " " + (plain ? arg : quoted + "'");
    }
    fprintf(stderr,
            "qiro-webapi: %s belongs to %s, and files made here as root would be out of its\n"
            "reach; cannot act as %s (%s). Run it as that user:\n  %s\n",
            root, name.c_str(), name.c_str(), strerror(errno), again.c_str());
    return false;
  }
  // Sent to standard error, so that standard output carries nothing but the answer.
  fprintf(stderr, "qiro-webapi: acting as %s, the owner of %s\n", name.c_str(), root);
  return true;
}

// Prints its own reason for a failure, so callers just return 2. The option takes precedence over
// host::DefaultModuleDir().
bool LoadModules(const Parsed& parsed, host::ModuleSet* modules) {
  const std::string dir = parsed.Has("--module-dir") ? parsed.Get("--module-dir")
                                                      : host::DefaultModuleDir();
  const std::vector<std::string> files = host::ModuleFiles(dir);
  // An empty folder is an error of its own, as a run without modules could answer nothing.
  if (files.empty()) {
    fprintf(stderr, "qiro-webapi: no modules (*.so) in %s\n", dir.c_str());
    return false;
  }
  std::string error;
  if (!modules->Load(files, &error)) {
    fprintf(stderr, "qiro-webapi: %s\n", error.c_str());
    return false;
  }
  return true;
}

// A VALUE that begins as JSON does (an array, an object, a string or a
// number) but is not JSON is most likely a typing slip: it is still taken
// as a string, as documented, but standard error says where the JSON broke.
void WarnWhenNotJson(const std::string& name, const std::string& text) {
  // Looks past leading JSON white space at the first real character. `[1,2` and 2024-01-01 get a
  // warning, while samba does not; nor does a misspelt word such as tru, as letters are left out
  // of the list.
  const std::string::size_type first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || strchr("[{\"-0123456789", text[first]) == nullptr) return;
  // The parsed value is thrown away; only success or the error text is of use here.
  Json::Value value;
  std::string error;
  if (qiro::ParseJsonStrict(text, &value, &error)) return;
  fprintf(stderr, "qiro-webapi: %s is not JSON (%s); it is taken as a string\n", name.c_str(),
          error.c_str());
}

// The language codes a request may name, as the system libraries read them.
bool LanguageCodeForm(const std::string& lang) {
  // Compiled once and kept. The whole string must match: de, gsw and pt-BR fit, while DE and de_DE
  // do not.
  static const std::regex kForm("[a-z]{2,3}(-[A-Za-z0-9]{2,8})?");
  return std::regex_match(lang, kForm);
}

// --lang names a language the root has no texts for: the answer comes in
// another language, which standard error says.
void WarnWhenNoTexts(const std::string& lang) {
  const QiroRequestScope scope("");
  // The form is checked first because HasTextsFor expects a valid language code. Neither case
  // stops the call.
  if (!LanguageCodeForm(lang)) {
    fprintf(stderr,
            "qiro-webapi: --lang %s is not a language code (such as de or pt-BR); the root's "
            "default language is used\n",
            lang.c_str());
  } else if (!host::HasTextsFor(lang)) {
    fprintf(stderr, "qiro-webapi: this root has no texts in %s; the texts are in English (en)\n",
            lang.c_str());
  }
}

// The request's fields from call's positional arguments (api, version,
// method, lang, then the parameters). False, having printed the usage
// problem into `*status`, when they do not fit.
bool CallFields(const Command& command, const Parsed& parsed,
                std::vector<std::pair<std::string, std::string>>* fields, int* status) {
  // Builds the list that host::DecodeFields takes. The first three entries are always api, version
  // and method, so the loops below start at index 3.
  const std::vector<std::string>& positional = parsed.positional;
  if (positional.size() < 3) {
    *status = Usage(&command, "call needs API, VERSION and METHOD");
    return false;
  }
  *fields = {{"api", positional[0]}, {"version", positional[1]}, {"method", positional[2]}};
  // When present, this is entry 3, ahead of the parameters. No parameter can collide with it, as
  // the name lang is reserved below.
  if (parsed.Has("--lang")) fields->push_back({"lang", parsed.Get("--lang")});
  for (size_t i = 3; i < positional.size(); ++i) {
    // The first '=' separates, so filter=a=b is the name "filter" with the value "a=b". A missing
    // name (=x) is refused, but an empty value (x=) is passed on as empty text.
    const std::string::size_type equals = positional[i].find('=');
    if (equals == std::string::npos || equals == 0) {
      *status = Usage(&command, "a parameter must be NAME=VALUE: " + positional[i]);
      return false;
    }
    const std::string name = positional[i].substr(0, equals);
    if (name == "api" || name == "version" || name == "method" || name == "lang") {
      *status = Usage(&command, "parameter name " + name + " is reserved");
      return false;
    }
    // A plain scan of what has been collected so far is enough for the length of a command line.
    for (size_t f = 3; f < fields->size(); ++f) {
      if ((*fields)[f].first == name) {
        *status = Usage(&command, "parameter " + name + " is given twice");
        return false;
      }
    }
    fields->push_back({name, positional[i].substr(equals + 1)});
  }
  // Left until all arguments have been accepted, so that a usage error is not preceded by warnings
  // about values that will not be sent.
  for (size_t f = 3; f < fields->size(); ++f) {
    if ((*fields)[f].first != "lang") WarnWhenNotJson((*fields)[f].first, (*fields)[f].second);
  }
  return true;
}

// The user who asked for a call: under sudo (the real user root, as sudo
// makes it) the user who ran sudo, whom SUDO_UID names; else the real user.
// Read before the command acts as the root's owner.
uid_t CallerUid() {
  const uid_t real = getuid();
  const char* sudo_uid = getenv("SUDO_UID");
  // SUDO_UID counts only when the real user is root, because anyone may put any number into their
  // own environment.
  if (real != 0 || sudo_uid == nullptr || *sudo_uid == '\0') return real;
  char* end = nullptr;
  errno = 0;
  // Anything but a plain decimal number falls back to the real user: "12x" leaves `end` on the x,
  // and a number too large sets errno. The minus sign needs its own test since strtoull accepts it
  // and wraps around. The highest uid_t value is excluded because system calls use it to mean "no
  // user".
  const unsigned long long uid = strtoull(sudo_uid, &end, 10);
  if (errno != 0 || *end != '\0' || sudo_uid[0] == '-' || uid >= static_cast<uid_t>(-1)) {
    return real;
  }
  return static_cast<uid_t>(uid);
}

// The servers of a remote call, in the order given: each --url with the
// --token-file and --cacert that follow it (before the next --url), or the
// lines of --hosts. False with `*problem` when they do not pair up.
bool RemoteTargets(const Parsed& parsed, const std::vector<std::string>& args,
                   std::vector<host::RemoteTarget>* targets, std::string* problem) {
  // The two ways to name servers are not combined, because the lines of the file already hold each
  // server's token and CA files.
  if (parsed.Has("--hosts")) {
    if (parsed.Has("--url") || parsed.Has("--token-file") || parsed.Has("--cacert")) {
      *problem = "--hosts names the servers, their token and CA files; not with --url";
      return false;
    }
    return host::ReadHostsFile(parsed.Get("--hosts"), targets, problem);
  }
  // call's options come before API; Parse has checked their form.
  for (size_t i = 0; i < args.size(); ++i) {
    // The raw arguments are walked again because Parsed groups values by option name and loses
    // which file followed which URL. For `--url A --token-file a --url B --token-file b --cacert
    // c`, the CA file has to end up with B alone.
    const std::string& arg = args[i];
    if (arg == "--") break;
    // The first positional argument ends the options, by the same test as in Parse; if the two
    // differed, a parameter could be read as an option here.
    if (arg.size() < 2 || arg[0] != '-') break;
    const std::string::size_type equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (name == "-h" || name == "--help") continue;
    // Values of options that do not matter here, such as --lang, are consumed as well. Otherwise
    // the "de" in `--lang de --url A` would look like the first positional argument and end the
    // walk before the URL.
    const std::string value =
        equals != std::string::npos ? arg.substr(equals + 1) : (i + 1 < args.size() ? args[++i] : "");
    if (name == "--url") {
      targets->push_back(host::RemoteTarget{value, "", ""});
    } else if (name == "--token-file" || name == "--cacert") {
      if (targets->empty()) {
        *problem = name + " belongs to the --url before it, and none comes first";
        return false;
      }
      // A reference into the last target, used before another one can be added and move the
      // elements. A slot that is still empty means "not given yet".
      std::string& slot = name == "--token-file" ? targets->back().token_file : targets->back().cacert;
      if (!slot.empty()) {
        *problem = name + " is given twice for " + targets->back().url;
        return false;
      }
      slot = value;
    }
  }
  // Can be judged only after the walk, when it is known that no further --token-file follows.
  for (const host::RemoteTarget& target : *targets) {
    if (target.token_file.empty()) {
      *problem = "--url " + target.url + " needs a --token-file after it";
      return false;
    }
  }
  return true;
}

// The line a server's answer is printed as when several are asked: the
// answer with "url" and "exit" added, or "unreachable" and its reason.
Json::Value FleetLine(const host::RemoteTarget& target, const host::RemoteResult& result) {
  Json::Value line(Json::objectValue);
  // The two added members come from this program: members of the same name in the server's answer
  // are skipped below, so a script can rely on "url" and "exit".
  line["url"] = target.url;
  line["exit"] = result.exit_status;
  if (result.answered) {
    for (const std::string& name : result.answer.getMemberNames()) {
      if (name != "url" && name != "exit") line[name] = result.answer[name];
    }
  } else {
    line["unreachable"] = result.problem;
  }
  return line;
}

// call --url / --hosts: the request sent to each server; one server's
// answer is printed as the local call prints it, several as fleet lines.
int RunRemoteCall(const Command& command, const Parsed& parsed,
                  const std::vector<std::string>& args) {
  // Refused rather than ignored, since a remote call uses neither a local root nor local modules.
  if (parsed.Has("--root") || parsed.Has("--module-dir")) {
    return Usage(&command, "--root and --module-dir are for a local call, not with --url or --hosts");
  }
  std::vector<host::RemoteTarget> targets;
  std::string problem;
  if (!RemoteTargets(parsed, args, &targets, &problem)) return Usage(&command, problem);
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;
  if (!CallFields(command, parsed, &fields, &status)) return status;
  host::ApiCall call;
  Json::Value answer;
  // Decoded here before any server is contacted. A malformed request gets its refusal once,
  // printed and classed like a server's answer, and no exchange takes place.
  if (!host::DecodeFields(fields, &call, &answer)) {
    std::cout << host::EncodeAnswer(answer) << std::endl;
    return host::ExitStatusOf(host::ClassOf(call.api, answer));
  }
  // The decoded call is written out again as one JSON request, which all targets share; the
  // threads below only read it.
  Json::Value request(Json::objectValue);
  request["api"] = call.api;
  request["version"] = call.version;
  request["method"] = call.method;
  if (!call.lang.empty()) request["lang"] = call.lang;
  // Set to an object explicitly, so that a call without parameters sends {} and not null.
  request["params"] = Json::Value(Json::objectValue);
  for (const auto& param : call.params) request["params"][param.first] = param.second;

  // The form of the output follows the option as well as the count: a --hosts file with a single
  // line still gives a fleet line, so a script reading such files sees one form whatever their
  // length.
  if (targets.size() == 1 && !parsed.Has("--hosts")) {
    const host::RemoteResult result = host::CallRemote(targets[0], request, call.api);
    if (!result.answered) {
      fprintf(stderr, "qiro-webapi: %s\n", result.problem.c_str());
      return result.exit_status;
    }
    std::cout << host::EncodeAnswer(result.answer) << std::endl;
    return result.exit_status;
  }
  // Every server at once, a bounded number of threads taking the next.
  constexpr size_t kMostAtOnce = 32;
  // One slot per target, in the order given. Each slot is written by the one thread that took its
  // index and read after all threads are joined, so no lock is needed.
  std::vector<int> statuses(targets.size(), 0);
  std::atomic<size_t> next{0};
  std::mutex output;
  std::vector<std::thread> threads;
  const auto work = [&] {
    // The atomic increment gives each index to one thread. With 40 targets, 32 threads start, and
    // the remaining 8 targets go to whichever threads finish first.
    for (size_t i = next++; i < targets.size(); i = next++) {
      const host::RemoteResult result = host::CallRemote(targets[i], request, call.api);
      statuses[i] = result.exit_status;
      // Encoded before the lock is taken, so that threads wait for each other only while a line is
      // being written. The lock keeps lines whole, and std::endl shows each one as soon as it is
      // there.
      const std::string line = host::EncodeAnswer(FleetLine(targets[i], result));
      std::lock_guard<std::mutex> lock(output);
      std::cout << line << std::endl;
    }
  };
  for (size_t t = 0; t < std::min(kMostAtOnce, targets.size()); ++t) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();
  // In the order of the targets, not of their answers, so the result does not depend on timing:
  // statuses 0, 66, 69 give 66.
  for (const int s : statuses) {
    if (s != 0) return s;
  }
  return 0;
}

int RunCall(const Command& command, const Parsed& parsed, const std::vector<std::string>& args) {
  if (parsed.Has("--url") || parsed.Has("--hosts")) return RunRemoteCall(command, parsed, args);
  // Without a server these would have no effect, so they are refused instead of being dropped
  // silently.
  if (parsed.Has("--token-file") || parsed.Has("--cacert")) {
    return Usage(&command, "--token-file and --cacert follow a --url");
  }
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;
  if (!CallFields(command, parsed, &fields, &status)) return status;
  const std::vector<std::string>& positional = parsed.positional;
  host::ApiCall call;
  Json::Value answer;
  // A failed decode is not the end yet: `answer` then holds the refusal, which is printed at the
  // bottom like the answer of a call that ran.
  const bool decoded = host::DecodeFields(fields, &call, &answer);
  int code = 0;
  // A VERSION that is no number is treated as a slip on the command line (status 2) instead of a
  // bad-request answer (65). It is recognised by the word "version" in the refusal's detail, so
  // this depends on that wording.
  if (!decoded && host::IsHostError(answer, &code) && code == host::kBadRequest &&
      answer["error"]["detail"].isString() &&
      answer["error"]["detail"].asString().find("version") != std::string::npos) {
    return Usage(&command, "VERSION must be a number, not " + positional[1]);
  }
  // Checked even when the request was not decoded, so a refused root gives 2 in either case.
  if (!TakeRoot(command, parsed)) return 2;
  if (decoded) {
    // Taken before ActAsRootOwner, which replaces the real user id; afterwards it would name the
    // root's owner instead of the person who typed the command.
    const uid_t caller = CallerUid();
    openlog("qiro-webapi", host::SyslogOptions(), LOG_USER);
    host::ModuleSet modules;
    // The modules are loaded before acting as the root's owner, who may not
    // be able to read the folder the program was installed or built in.
    if (!LoadModules(parsed, &modules) || !ActAsRootOwner(command, args)) return 2;
    // By now the process may be acting as the root's owner, so the texts are looked up with that
    // user's rights.
    if (parsed.Has("--lang")) WarnWhenNoTexts(parsed.Get("--lang"));
    // The administrator's own call, through the pipeline every call takes.
    answer = host::CallPipeline(modules).Run(call, host::Origin());
    // A change made here is on the same record as the server's, marked as
    // made on the command line by the user who asked for it.
    host::ActivityLog activity(host::ActivityLog::DefaultPath());
    host::RecordCommandLineCall(&activity, modules, call, answer, caller);
  }
  // The one place where a local call's answer is printed, whether it ran or was refused while
  // decoding.
  std::cout << host::EncodeAnswer(answer) << std::endl;
  // The API's name is needed as well as the answer, because one code can belong to different
  // classes: 2503 is a system failure (74) in general, but a bad parameter (65) for
  // QIRO.Core.Service.Log.
  return host::ExitStatusOf(host::ClassOf(call.api, answer));
}

int RunList(const Command& command, const Parsed& parsed) {
  if (!parsed.positional.empty()) return Usage(&command, "list takes no arguments");
  // Just the method table is read, so no appliance root is asked for and the user is not changed.
  host::ModuleSet modules;
  if (!LoadModules(parsed, &modules)) return 2;
  if (parsed.Has("--json")) {
    // Created as an array, so that an empty table prints [] and not null.
    Json::Value rows(Json::arrayValue);
    for (const host::MethodRow& row : modules.Rows()) {
      Json::Value entry;
      entry["api"] = row.api;
      entry["version"] = row.version;
      entry["method"] = row.method;
      entry["changes_state"] = row.changes_state;
      rows.append(entry);
    }
    std::cout << host::EncodeAnswer(rows) << std::endl;
    return 0;
  }
  for (const host::MethodRow& row : modules.Rows()) {
    std::cout << row.api << " " << row.version << " " << row.method << "\n";
  }
  return 0;
}

// The listen address from --listen (or the default), checked for form.
bool TakeListen(const Command& command, const Parsed& parsed, std::string* listen,
                std::string* host_name, int* port, int* status) {
  *listen = parsed.Has("--listen") ? parsed.Get("--listen") : kDefaultListen;
  // On success `listen` keeps the text as typed, for messages and for signin's address, while
  // `host_name` and `port` get its parts. On failure the exit status is in `*status` and the
  // caller returns it.
  if (!host::ParseListen(*listen, host_name, port)) {
    *status = Usage(&command, "--listen must be ADDR:PORT, not " + *listen);
    return false;
  }
  return true;
}

// Password sign-in's settings: the helper's socket ("none" turns password
// sign-in off) and the groups that give a role (each option replaces its
// default list).
bool TakePasswordSignIn(const Command& command, const Parsed& parsed, host::ServeOptions* options,
                        int* status) {
  // Options that are not given leave the ServeOptions defaults as they are.
  if (parsed.Has("--auth-socket")) {
    options->auth_socket = parsed.Get("--auth-socket");
    // A relative path such as run/auth.sock is refused; apart from "none", the value must begin
    // with a slash.
    if (options->auth_socket != "none" && options->auth_socket.compare(0, 1, "/") != 0) {
      *status = Usage(&command, "--auth-socket must be an absolute path or none, not " +
                                    options->auth_socket);
      return false;
    }
  }
  for (const char* option : {"--admin-group", "--viewer-group"}) {
    if (!parsed.Has(option)) continue;
    // All names are checked before the list is assigned, so it is replaced as a whole or not at
    // all.
    std::vector<std::string> groups = parsed.options.at(option);
    for (const std::string& group : groups) {
      if (!host::ValidUserName(group)) {
        *status = Usage(&command, std::string(option) + " must name a group, not " + group);
        return false;
      }
    }
    (std::string(option) == "--admin-group" ? options->admin_groups : options->viewer_groups) =
        groups;
  }
  return true;
}

int RunServe(const Command& command, const Parsed& parsed, const std::vector<std::string>& args) {
  // A stop signal during start-up waits for the server instead of being lost.
  host::BlockStopSignals();
  // From here to TakeRoot only the options are examined, so a mistake among them is reported
  // before the root, the address or the modules are touched.
  if (!parsed.positional.empty()) {
    return Usage(&command, "serve takes no arguments, only options: " + parsed.positional[0]);
  }
  host::ServeOptions options;
  std::string host_name;
  int port = 0, status = 0;
  if (!TakeListen(command, parsed, &options.listen, &host_name, &port, &status)) return status;
  options.token_file = parsed.Get("--token-file");
  options.viewer_token_file = parsed.Get("--viewer-token-file");
  if (parsed.Has("--allow-host")) options.allow_hosts = parsed.options.at("--allow-host");
  if (parsed.Has("--connections-per-client")) {
    const std::string text = parsed.Get("--connections-per-client");
    const size_t most = host::EngineLimits().max_connections;
    char* end = nullptr;
    errno = 0;
    // The whole text must be a number: "12x" leaves `end` on the x, and an overflow sets errno.
    // The test for n < 1 stands before the cast, so a negative number cannot turn into a huge
    // unsigned one.
    const long long n = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || n < 1 ||
        static_cast<unsigned long long>(n) > most) {
      return Usage(&command, "--connections-per-client must be 1 to " + std::to_string(most) +
                                 ", not " + text);
    }
    options.connections_per_client = static_cast<size_t>(n);
  }
  if (parsed.Has("--trusted-proxy")) {
    // The normalised form is stored rather than the text as typed, so different spellings of one
    // address do not matter later.
    for (const std::string& proxy : parsed.options.at("--trusted-proxy")) {
      std::string normal;
      if (!host::NormalIpAddress(proxy, &normal)) {
        return Usage(&command, "--trusted-proxy must be an IP address, not " + proxy);
      }
      options.trusted_proxies.push_back(normal);
    }
  }
  if (!TakePasswordSignIn(command, parsed, &options, &status)) return status;
  options.tls_cert = parsed.Get("--tls-cert");
  options.tls_key = parsed.Get("--tls-key");
  // True when exactly one of the two is given; both or neither is fine.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return Usage(&command, "--tls-cert and --tls-key go together");
  }
  options.insecure_http = parsed.Has("--insecure-http");
  if (options.insecure_http && !options.tls_cert.empty()) {
    return Usage(&command, "--insecure-http and --tls-cert exclude each other");
  }
  // Plain HTTP is accepted on loopback without further ado. Elsewhere it takes a certificate or
  // the explicit --insecure-http.
  if (options.tls_cert.empty() && !options.insecure_http && !host::IsLoopback(host_name)) {
    fprintf(stderr,
            "qiro-webapi: --listen %s is reachable from the network, where plain HTTP would\n"
            "carry tokens and session tokens in clear. Give --tls-cert FILE --tls-key FILE\n"
            "(the package makes a certificate in /etc/qiro-webapi/tls/), or serve on\n"
            "loopback behind a TLS reverse proxy (--trusted-proxy 127.0.0.1); on a\n"
            "network of its own, --insecure-http serves plain HTTP there anyway.\n",
            options.listen.c_str());
    return 2;
  }
  options.web_dir = parsed.Get("--web-dir");
  // The option comes first, then the environment. With neither, the field stays empty.
  if (options.web_dir.empty() && getenv("QIRO_WEBAPI_WEB") != nullptr) {
    options.web_dir = getenv("QIRO_WEBAPI_WEB");
  }
  if (parsed.Has("--session-timeout")) {
    const std::string text = parsed.Get("--session-timeout");
    char* end = nullptr;
    errno = 0;
    // Read by the same rules as --connections-per-client. The upper bound is inclusive: 2,592,000
    // is accepted and 2,592,001 is not.
    const long long seconds = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || seconds < 1 ||
        seconds > kMaxSessionSeconds) {
      return Usage(&command, "--session-timeout must be 1 to " +
                                 std::to_string(kMaxSessionSeconds) + " seconds, not " + text);
    }
    options.session_seconds = seconds;
  }
  if (!TakeRoot(command, parsed)) return 2;
  std::string error;
  // Tried before the modules are loaded, so that an address in use is reported early, with status
  // 1 for a server that cannot start and not 2 for a bad command line.
  if (!host::CheckAddressFree(host_name, port, &error)) {
    fprintf(stderr, "qiro-webapi: %s\n", error.c_str());
    return 1;
  }
  openlog("qiro-webapi", host::SyslogOptions(), LOG_USER);
  host::ModuleSet modules;
  // As for call: the modules first, then the root's owner.
  if (!LoadModules(parsed, &modules) || !ActAsRootOwner(command, args)) return 2;
  // `modules` is a local of this function, so it stays alive until the server has stopped. Serve's
  // result becomes the exit status.
  return host::Serve(modules, options);
}

int RunSignin(const Command& command, const Parsed& parsed) {
  if (!parsed.positional.empty()) return Usage(&command, "signin takes no arguments");
  std::string listen, host_name;
  int port = 0, status = 0;
  if (!TakeListen(command, parsed, &listen, &host_name, &port, &status)) return status;
  if (!TakeRoot(command, parsed)) return 2;
  // QIRO_ROOT is certain to be set at this point, because TakeRoot stored it just above.
  const std::string token_file = parsed.Has("--token-file")
                                     ? parsed.Get("--token-file")
                                     : std::string(getenv("QIRO_ROOT")) + "/etc/webapi.token";
  struct stat st;
  // Looked for first because LoadOrCreateToken would make a missing file. A code made from a
  // brand-new token would mean nothing to a server that is using another one.
  if (stat(token_file.c_str(), &st) != 0) {
    fprintf(stderr,
            "qiro-webapi: no token file at %s: start `qiro-webapi serve` on this root first, "
            "or name the server's --token-file\n",
            token_file.c_str());
    return 1;
  }
  std::string token, error, code;
  if (!host::LoadOrCreateToken(token_file, &token, &error)) {
    fprintf(stderr, "qiro-webapi: %s\n", error.c_str());
    return 1;
  }
  // Wall-clock time, since the code is checked in another process and a steady clock has no
  // meaning beyond the running system.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (!host::MintSigninCode(token, now_ms, &code)) {
    fprintf(stderr, "qiro-webapi: cannot make a sign-in code (no random numbers)\n");
    return 1;
  }
  // A server listening on every address is opened by the machine's name.
  const std::string machine = host::NameForEveryAddress(host_name);
  const std::string shown =
      machine.empty() ? listen : machine + ":" + std::to_string(port);
  // The code stands after '#', a part of the address that browsers do not send to the server with
  // the page request. The scheme follows --https alone, as the server is not asked.
  printf("%s://%s/#code=%s\n", parsed.Has("--https") ? "https" : "http", shown.c_str(),
         code.c_str());
  // Goes to standard error, so that a script capturing standard output gets the address and
  // nothing else.
  fprintf(stderr, "qiro-webapi: the address signs in once, within %lld minutes\n",
          static_cast<long long>(host::kSigninCodeLifetimeMs / 60000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  if (all.empty()) return Usage(nullptr, "a command is needed");
  const std::string first = all[0];
  if (first == "--help" || first == "-h") {
    PrintMainHelp(stdout);
    return 0;
  }
  if (first == "--version") {
    printf("qiro-webapi %s\n", QIRO_VERSION);
    return 0;
  }
  if (first == "help") {
    if (all.size() == 1) {
      PrintMainHelp(stdout);
      return 0;
    }
    const Command* command = FindCommand(all[1]);
    // One command at a time: a second name after help is refused just as an unknown one is.
    if (command == nullptr || all.size() > 2) {
      return Usage(nullptr, "no such command: " + all[1]);
    }
    PrintCommandHelp(*command, stdout);
    return 0;
  }
  const Command* command = FindCommand(first);
  if (command == nullptr) {
    // The leading dash decides the wording only. For an empty argument, first[0] is the
    // terminating null character, so it is reported as an unknown command.
    return Usage(nullptr, first[0] == '-' ? "unknown option " + first
                                          : "unknown command " + first);
  }
  Parsed parsed;
  std::string problem;
  if (!Parse(*command, std::vector<std::string>(all.begin() + 1, all.end()), &parsed, &problem)) {
    return Usage(command, problem);
  }
  // Comes before any command runs, so `call --help` needs neither an API nor a root.
  if (parsed.help) {
    PrintCommandHelp(*command, stdout);
    return 0;
  }
  const std::string name = command->name;
  // The arguments as typed, next to their parsed form: RemoteTargets needs their order to pair
  // files with URLs, and ActAsRootOwner repeats them in the command it suggests.
  const std::vector<std::string> args(all.begin() + 1, all.end());
  if (name == "call") return RunCall(*command, parsed, args);
  if (name == "list") return RunList(*command, parsed);
  if (name == "serve") return RunServe(*command, parsed, args);
  // What is left is signin, as FindCommand has admitted only names from the table. A new command
  // needs its own line above, or it would end up here.
  return RunSignin(*command, parsed);
}
