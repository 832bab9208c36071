// Notices of the kernel's network interfaces: a route netlink socket that
// subscribes to link and address changes (a cable unplugged, an interface
// added or removed, an address gained or lost), so that a change reaches the
// host through the change feed without polling.
//
// The socket belongs to the network namespace of the thread that opens it.
// An InterfaceWatch is used by one thread at a time (the feed serialises its
// drains); WatchInterfaces registers the process's one watch with the feed.
#pragma once

namespace appliance {

class InterfaceWatch {
 public:
  // Opens and subscribes the socket; fd() is -1 when that failed, with
  // error() holding errno.
  InterfaceWatch();
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }

  // Reads every queued message without blocking. True when one of them was
  // about a link or an address, or when the kernel dropped messages because
  // the queue was full (then anything may have changed).
  bool Drain();

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Registers the process's interface watch with the change feed, once the
// root reports the machine's own interfaces (no etc/interfaces.json); until
// then, and after it, a call does nothing. Its notices carry
// QIRO_CHANGED_NETWORK while the root reports the machine's interfaces.
void WatchInterfaces();

}  // namespace appliance
