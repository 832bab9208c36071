// The live firewall's rule set: the zone that the server owns, made to hold
// the firewalld services of every registered service whose start setting is
// on, and the server's own listening ports, bound to the firewall target
// interface. Safe from several threads.
//
// The server owns only what it put there: var/lib/firewall/zone-state.json
// under the root records the services it derived from the registry and the
// ports it added for itself (and the server's listening ports); whatever
// else the zone holds is the administrator's and stays through every apply.
// Before a guarded interface change, var/lib/firewall/set-back.json records
// the firewall's state about to change, and a set-back puts exactly that
// back. Both files are replaced atomically through the stand-in's file
// layer; a kill at any point leaves the old or the new version.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "backends.h"
#include "firewalld.h"

namespace appliance {
namespace live {

// Held by SyncFirewall from reading the start settings to firewalld's last
// answer, so that within this process the last sync applied is the last one
// read. A caller that stores what a sync applied (the target interface)
// holds it across both. It is taken before any file lock of the stand-in;
// between processes var/lock/firewall.lock does the same.
std::recursive_mutex& FirewallSyncMutex();

// Whether the root's configuration turns the live firewall on: false when it
// says files. True also when the configuration cannot be read, so that the
// caller goes on to SyncFirewall, which reads it again and fails naming the
// refused key: a firewall call never succeeds on a configuration it could
// not read.
bool FirewallIsLive();

// What a sync found and did.
struct SyncOutcome {
  bool changed = false;  // firewalld differed from what the settings call for and was set
  // Why the sync ran, for a repair told to the follower's hook: "system" (a
  // start setting changed outside), "set" (a Conf set of the stored value).
  std::string reason;
  std::string differed;  // what differed, for the log and the activity: "services +ftp -ssh; ..."
};

// When the live firewall is on, compares firewalld's zone (permanent and
// runtime: services, ports, bindings, default zone) with what the registry's
// start settings and `interface` call for (null: the target interface of
// etc/qiroinfo.conf, "all" when it has none) and, where it differs, brings
// it in line; does nothing otherwise. 0 on success; otherwise an error code,
// with the error recorded naming what failed and firewalld's own error.
// Nothing is left half-applied. Through the root helper the server sees only
// firewalld's runtime; `check_permanent` (the start's repair) has the helper
// compare the permanent configuration too, even when the runtime is in line.
int SyncFirewall(const char* interface = nullptr, SyncOutcome* outcome = nullptr,
                 bool check_permanent = false);

// Records the ports the server listens on ("5443/tcp", separated by spaces;
// "" for none), which every later sync keeps open in the zone unless
// etc/backends.conf says firewall_server_port="off". 0 or an error code.
int SetServerPorts(const std::string& ports);

// The set-back record of a guarded change: Save records firewalld's state
// before the change (a no-op with the files backend), Restore puts exactly
// that back and reads it back (`*restored` false when nothing was recorded),
// Forget drops it once the change is kept. 0 or an error code (recorded).
int SaveSetBack();
int RestoreSetBack(bool* restored);
int ForgetSetBack();

// The folders of firewalld's service files that etc/backends.conf names.
ServiceDirs FirewalldServiceDirs(const Backends& backends);

// Calls `hook` (on a thread of its own) after each sync that a start setting
// changed outside the server (systemctl enable/disable) made, within a second
// of systemd's signal. Started once; later calls replace the hook.
void FollowStartSettings(std::function<void(const SyncOutcome&, int code)> hook);

// Tells the hook of FollowStartSettings, on its thread and without waiting,
// of a repair another sync of this process made (nothing when no hook is
// set: a command-line call).
void NoteRepair(const SyncOutcome& outcome);

}  // namespace live
}  // namespace appliance
