// The HTTP face of the host: /webapi answered through the same dispatch as
// the command line, bearer-token authentication, the service screens' page
// at /, access and audit lines on standard error.
#pragma once

#include <string>
#include <vector>

#include "module_loader.h"

namespace host {

struct ServeOptions {
  std::string listen = "127.0.0.1:5080";
  std::string token_file;  // default: etc/webapi.token under the root
  std::string viewer_token_file;  // default: etc/webapi-viewer.token under the root
  std::string web_dir;     // default: share/qiro-webapi/web beside bin/
  // Names besides the listen address and localhost that Host may carry.
  std::vector<std::string> allow_hosts;
  // How long a page session lasts unused (renewed by each use).
  long long session_seconds = 12 * 3600;
};

// The page folder of this installation.
std::string DefaultWebDir();

// The language for a request without "lang": the first tag of an
// Accept-Language header, by preference, that the root has texts for; ""
// when none has.
std::string LanguageFromAcceptHeader(const std::string& header);

// Serves until SIGINT or SIGTERM, then finishes the requests in flight and
// returns 0; returns 1 when it cannot start.
int Serve(const ModuleSet& modules, const ServeOptions& options);

}  // namespace host
