// qiro-webapi serve: the engine with the server's routes, the live state
// (tokens, watcher, activity record, event streams), the guarded interface
// change, metrics and sessions, until SIGINT or SIGTERM.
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
  // Connections one client address may hold at once.
  size_t connections_per_client = 256;
  // Reverse proxies whose X-Forwarded-For names the client (IP addresses
  // as NormalIpAddress writes them).
  std::vector<std::string> trusted_proxies;
  // Plain HTTP on an address other than loopback was asked for knowingly.
  bool insecure_http = false;
  // HTTPS with this certificate chain and key (PEM files); "" for HTTP.
  std::string tls_cert, tls_key;
  // Password sign-in: the helper's socket ("none": off) and the groups that
  // make a Unix account an administrator or a viewer.
  std::string auth_socket = "/run/qiro-webapi-auth.sock";
  std::vector<std::string> admin_groups = {"sudo", "qiro-webapi-admins"};
  std::vector<std::string> viewer_groups = {"qiro-webapi-viewers"};
};

// Serves until SIGINT or SIGTERM, then finishes the requests in flight and
// returns 0; returns 1 when it cannot start. The two signals are blocked on
// entry (callers that may take long before calling block them earlier, so
// that a signal during start-up is not lost) and taken by one thread.
int Serve(const ModuleSet& modules, const ServeOptions& options);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it
// starts later), so that Serve sees them whenever they arrive.
void BlockStopSignals();

}  // namespace host
