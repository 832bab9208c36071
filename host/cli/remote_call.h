// The command line's client side: one call sent to a server over HTTP or
// HTTPS, and the same call sent to several servers at once.
//
// A target's token is read from its file and sent only in the
// Authorization header; it is never printed. HTTPS verifies the server's
// certificate and name, against --cacert's file or the system's CAs. Each
// target is asked on a thread of its own; CallRemote is safe to call from
// several threads at once.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace host {

// Everything one exchange may take, connecting included.
constexpr int kRemoteTimeoutSeconds = 30;

struct RemoteTarget {
  std::string url;         // http(s)://HOST[:PORT][/PREFIX/]; /webapi is asked below it
  std::string token_file;  // the bearer token's file
  std::string cacert;      // a PEM file of CA certificates; "" for the system's
};

struct RemoteResult {
  // The server's answer in the host's form, when one came.
  bool answered = false;
  Json::Value answer;
  // Why there is no answer (not reachable, TLS refused, not the host's form).
  std::string problem;
  int exit_status = 0;  // as ExitStatusOf, or kExitUnreachable / kExitConfig
};

// False with `*problem` when `url` is not http(s)://HOST[:PORT][/PATH].
bool ParseRemoteUrl(const std::string& url, bool* tls, std::string* host, std::string* port,
                    std::string* path, std::string* problem);

// Sends `request` (a JSON request object {"api","version","method",...})
// to `target` and returns what came back. `api` classes the answer.
RemoteResult CallRemote(const RemoteTarget& target, const Json::Value& request,
                        const std::string& api);

// Reads a hosts file: one server a line, `URL TOKEN_FILE [CACERT_FILE]`,
// blank lines and lines starting with # skipped. False with `*problem`
// naming the line when one does not fit.
bool ReadHostsFile(const std::string& path, std::vector<RemoteTarget>* targets,
                   std::string* problem);

}  // namespace host
