// The server's listen address as the command line gives it (ADDR:PORT,
// [IPv6]:PORT), and the check that no other server holds it. Stateless;
// safe from any thread.
#pragma once

#include <string>

namespace host {

// Splits "ADDR:PORT" (brackets around an IPv6 address are dropped). False
// when it is not of that form or PORT is not 0..65535.
bool ParseListen(const std::string& listen, std::string* host, int* port);

// True when nothing listens on host:port: a trial socket, with SO_REUSEADDR
// (so that connections of an earlier server in TIME_WAIT do not count) and
// without SO_REUSEPORT, binds. False with `*error` ("address
// 127.0.0.1:5080 is already in use", or why the address cannot be bound).
// Port 0 always passes.
bool CheckAddressFree(const std::string& host, int port, std::string* error);

// `text` as an IP address in its usual form (as the engine names a peer:
// "127.0.0.1", "::1"); false when it is not an IP address.
bool NormalIpAddress(const std::string& text, std::string* normal);

// Whether `address` (an IP address) is a loopback one: 127.0.0.0/8, ::1,
// or ::ffff:127.x.y.z. False for anything else, "0.0.0.0" and "::" included.
bool IsLoopback(const std::string& address);

// The name a browser on another machine opens for a server listening on
// every address (0.0.0.0 or ::): this machine's own name; "" for any other
// listen address, or when the machine has no name.
std::string NameForEveryAddress(const std::string& address);

}  // namespace host
