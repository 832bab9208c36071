// The kernel's TCP sockets, asked through its socket diagnostics
// (NETLINK_SOCK_DIAG): which sockets listen, and which connections are
// established to given local ports. The kernel applies the port filter
// itself, so an answer costs the matching sockets, not a text rendering of
// the machine's whole connection table. Reads only; safe from several
// threads (each call opens its own netlink socket).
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

// At most this many ranges go into one filter; further ones are ignored
// (the kernel's filter program is bounded, and a service has a handful).
constexpr size_t kMaxPortRanges = 256;

// True when one of the process's open descriptors is a listening TCP socket.
bool ProcessListensTcp(pid_t pid);

// 0 and the number of established connections, IPv4 and IPv6, whose local
// port lies in one of `ranges`; or an error code when the kernel cannot be
// asked.
int CountEstablished(const std::vector<PortRange>& ranges, int* count);

// 0 and the remote address of every such connection ("192.0.2.7",
// "2001:db8::1"; IPv4-mapped addresses as IPv4), IPv4 ones first, in the
// kernel's order; or an error code. Right after a CountEstablished of the
// same ranges on the same thread (within 50 ms), the connections that count
// found are named without asking the kernel again.
int EstablishedPeers(const std::vector<PortRange>& ranges, std::vector<std::string>* peers);

}  // namespace appliance
