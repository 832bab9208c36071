// The kernel's TCP socket table (/proc/net/tcp and tcp6): which sockets
// listen, and how many connections are established to given local ports.
// Reads only; safe from several threads.
#pragma once

#include <sys/types.h>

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

}  // namespace appliance
