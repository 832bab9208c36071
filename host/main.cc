// qiro-webapi: loads the web-API modules of this installation and answers
// requests on the command line (call, list) or over HTTP (serve).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <iostream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "http_server.h"
#include "module_loader.h"

namespace {

const char kUsage[] =
    "usage: qiro-webapi call [--root DIR] [--lang LANG] API VERSION METHOD [NAME=VALUE]...\n"
    "       qiro-webapi list\n"
    "       qiro-webapi serve [--root DIR] [--listen ADDR:PORT] [--token-file FILE]\n";

// Gives 2, the exit code for a command that could not be run, as opposed to 1 for a call that ran
// and failed. An empty `problem` prints the usage text alone.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "qiro-webapi: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// Takes "--name VALUE" or "--name=VALUE" at args[*i]; false when args[*i]
// is not that option.
bool TakeOption(const std::vector<std::string>& args, size_t* i, const std::string& name,
                std::string* value, bool* missing) {
  const std::string& arg = args[*i];
  if (arg == name) {
    // `*i` stays on the option here, so that the caller's message can name it. With a value, `*i`
    // ends on that value and the caller's loop steps past it.
    if (*i + 1 >= args.size()) {
      *missing = true;
      return true;
    }
    *value = args[++*i];
    return true;
  }
  // The "=" is part of the comparison, so "--rootfs=/x" is not taken for "--root". "--root=" is
  // accepted with an empty value.
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

bool LoadModules(host::ModuleSet* modules) {
  const std::string dir = host::DefaultModuleDir();
  const std::vector<std::string> files = host::ModuleFiles(dir);
  if (files.empty()) {
    std::cerr << "qiro-webapi: no modules in " << dir << "\n";
    return false;
  }
  std::string error;
  if (!modules->Load(files, &error)) {
    std::cerr << "qiro-webapi: " << error << "\n";
    return false;
  }
  return true;
}

void SetRoot(const std::string& root) {
  // An empty root keeps a QIRO_ROOT inherited from the environment; a given one replaces it.
  // Callers do this before loading modules and before serving, while the environment can still be
  // changed without other threads reading it.
  if (!root.empty()) setenv("QIRO_ROOT", root.c_str(), 1);
}

int RunCall(const std::vector<std::string>& args) {
  std::string root, lang;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    bool missing = false;
    // Options count only before the first positional argument. After API, an argument such as
    // "--lang=en" is a parameter named "--lang".
    if (positional.empty() && (TakeOption(args, &i, "--root", &root, &missing) ||
                               TakeOption(args, &i, "--lang", &lang, &missing))) {
      if (missing) return Usage(args[i] + " needs a value");
      continue;
    }
    positional.push_back(args[i]);
  }
  if (positional.size() < 3) return Usage("call needs API, VERSION and METHOD");
  std::vector<std::pair<std::string, std::string>> fields = {
      {"api", positional[0]}, {"version", positional[1]}, {"method", positional[2]}};
  if (!lang.empty()) fields.push_back({"lang", lang});
  for (size_t i = 3; i < positional.size(); ++i) {
    const std::string::size_type equals = positional[i].find('=');
    // The first "=" divides name from value: "q=a=b" gives q the value "a=b", "q=" gives it an
    // empty one, and "=5" is refused for having no name.
    if (equals == std::string::npos || equals == 0) {
      return Usage("a parameter must be NAME=VALUE: " + positional[i]);
    }
    const std::string name = positional[i].substr(0, equals);
    // These names are already in `fields` from the positional arguments and --lang, and a second
    // entry would make the request ambiguous.
    if (name == "api" || name == "version" || name == "method" || name == "lang") {
      return Usage("parameter name " + name + " is reserved");
    }
    fields.push_back({name, positional[i].substr(equals + 1)});
  }
  host::ApiCall call;
  Json::Value answer;
  // A call that does not decode never loads the modules: `answer` already holds the error. A bad
  // request whose detail mentions the version becomes a usage message with exit code 2; other
  // errors are printed as JSON like any answer.
  if (!host::DecodeFields(fields, &call, &answer)) {
    int code = 0;
    if (host::IsHostError(answer, &code) && code == host::kBadRequest &&
        answer["error"]["detail"].asString().find("version") != std::string::npos) {
      return Usage("VERSION must be a number");
    }
  } else {
    SetRoot(root);
    // LOG_PERROR copies log lines to standard error, which leaves standard output to the JSON
    // answer alone.
    openlog("qiro-webapi", LOG_PERROR, LOG_USER);
    host::ModuleSet modules;
    if (!LoadModules(&modules)) return 2;
    answer = host::Dispatch(modules, call);
  }
  std::cout << host::EncodeAnswer(answer) << std::endl;
  return answer["success"].asBool() ? 0 : 1;
}

int RunList(const std::vector<std::string>& args) {
  if (!args.empty()) return Usage("list takes no arguments");
  host::ModuleSet modules;
  if (!LoadModules(&modules)) return 2;
  for (const host::MethodRow& row : modules.Rows()) {
    std::cout << row.api << " " << row.version << " " << row.method << "\n";
  }
  return 0;
}

int RunServe(const std::vector<std::string>& args) {
  // A stop signal during start-up waits for the server instead of being lost.
  host::BlockStopSignals();
  host::ServeOptions options;
  std::string root;
  for (size_t i = 0; i < args.size(); ++i) {
    bool missing = false;
    if (TakeOption(args, &i, "--root", &root, &missing) ||
        TakeOption(args, &i, "--listen", &options.listen, &missing) ||
        TakeOption(args, &i, "--token-file", &options.token_file, &missing)) {
      if (missing) return Usage(args[i] + " needs a value");
      continue;
    }
    std::string allow_host;
    if (TakeOption(args, &i, "--allow-host", &allow_host, &missing)) {
      if (missing) return Usage(args[i] + " needs a value");
      // Each --allow-host adds a host, whereas for the options above the last one given wins.
      options.allow_hosts.push_back(allow_host);
      continue;
    }
    return Usage("unknown option " + args[i]);
  }
  SetRoot(root);
  openlog("qiro-webapi", LOG_PERROR, LOG_USER);
  host::ModuleSet modules;
  if (!LoadModules(&modules)) return 2;
  return host::Serve(modules, options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("");
  const std::string command = argv[1];
  // The check of argc above keeps this range valid: with just a command, both ends are argv + 2
  // and `args` is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "call") return RunCall(args);
  if (command == "list") return RunList(args);
  if (command == "serve") return RunServe(args);
  if (command == "--version") {
    std::cout << "qiro-webapi " << QIRO_VERSION << "\n";
    return 0;
  }
  // Help that was asked for goes to standard output with exit code 0, unlike Usage, which reports
  // a mistake.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  return Usage("unknown command " + command);
}
