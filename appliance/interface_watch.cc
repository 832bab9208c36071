// The interface watch over NETLINK_ROUTE with the link and address groups.
#include "interface_watch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "change_feed.h"
#include "qiro_changes.h"
#include "root.h"

namespace appliance {

InterfaceWatch::InterfaceWatch() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error_ = errno;
    close(fd_);
    fd_ = -1;
  }
}

InterfaceWatch::~InterfaceWatch() {
  if (fd_ >= 0) close(fd_);
}

bool InterfaceWatch::Drain() {
  if (fd_ < 0) return false;
  bool changed = false;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped notices for want of room: treat as a change.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;  // EAGAIN: drained
    }
    if (n == 0) break;
    // The kernel's macros compare a signed length with the unsigned header
    // field; the same walk, with the lengths kept unsigned.
    size_t left = static_cast<size_t>(n);
    const char* at = buffer;
    while (left >= sizeof(nlmsghdr)) {
      const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
          changed = true;
          break;
        default:
          break;
      }
      const size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
  }
  return changed;
}

namespace {

bool ListsItsOwnInterfaces() {
  struct stat st;
  return stat(UnderRoot("/etc/interfaces.json").c_str(), &st) == 0;
}

}  // namespace

void WatchInterfaces() {
  static std::atomic<bool> started{false};
  if (started.load(std::memory_order_acquire)) return;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // A root with its own interfaces has no use for the kernel's notices, and
  // every notice would wake the host for nothing (links of other network
  // namespaces' pairs come and go on a busy machine).
  if (started.load(std::memory_order_relaxed) || ListsItsOwnInterfaces()) return;
  started.store(true, std::memory_order_release);
  // Kept for the life of the process, like the feed that polls it.
  static InterfaceWatch* watch = new InterfaceWatch();
  if (watch->fd() < 0) return;  // the feed still works; interfaces are read when asked
  AddChangeSource(watch->fd(), [] {
    if (!watch->Drain() || ListsItsOwnInterfaces()) return 0u;
    return static_cast<unsigned>(QIRO_CHANGED_NETWORK);
  });
}

}  // namespace appliance
