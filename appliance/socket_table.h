// The kernel's TCP socket table (/proc/net/tcp and tcp6): which sockets
// listen, and which connections are established to given local ports.
// Reads only; safe from several threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace appliance {

// An inclusive range of local TCP ports.
struct PortRange {
  int first = 0;
  int last = 0;
};

// True when one of the process's open descriptors is a listening TCP socket.
bool ProcessListensTcp(pid_t pid);

// 0 and the number of established connections, IPv4 and IPv6, whose local
// port lies in one of `ranges`; or an error code when the table cannot be
// read.
int CountEstablished(const std::vector<PortRange>& ranges, int* count);

// 0 and the remote address of every such connection ("192.0.2.7",
// "2001:db8::1"; IPv4-mapped addresses as IPv4), one per connection in the
// table's order; or an error code.
int EstablishedPeers(const std::vector<PortRange>& ranges, std::vector<std::string>* peers);

}  // namespace appliance
