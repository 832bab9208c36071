// The live firewall's rule set: the zone that the server owns, made to hold
// the firewalld services of every registered service whose start setting is
// on, bound to the firewall target interface. Safe from several threads.
#pragma once

#include <mutex>

namespace appliance {
namespace live {

// Held by SyncFirewall from reading the start settings to firewalld's last
// answer, so that within this process the last sync applied is the last one
// read. A caller that stores what a sync applied (the target interface)
// holds it across both. It is taken before any file lock of the stand-in.
std::recursive_mutex& FirewallSyncMutex();

// Whether the root's configuration turns the live firewall on. False also
// when the configuration cannot be read (the error is then recorded and
// SyncFirewall reports it).
bool FirewallIsLive();

// When the live firewall is on, brings firewalld in line with the registry's
// start settings and `interface` (null: the target interface of
// etc/qiroinfo.conf, "all" when it has none); does nothing otherwise. 0 on
// success; otherwise an error code, with the error recorded naming what
// failed and firewalld's own error. Nothing is left half-applied.
int SyncFirewall(const char* interface = nullptr);

}  // namespace live
}  // namespace appliance
