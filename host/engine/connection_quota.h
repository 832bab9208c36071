// How the server's connections are shared among clients: at most a total,
// at most so many from one address, and at most a quarter of the total
// from one network (a /24 of IPv4, a /64 of IPv6; an IPv4-mapped IPv6
// address counts as IPv4), so that the addresses of one network, which one
// party often holds together, cannot take every connection. Within a full
// network an address that holds almost nothing may still connect, while the
// network stays within a quarter over its share: a newcomer there is not
// locked out by its neighbours either. A trusted proxy's connections, which
// carry many clients, count only against the total.
//
// Not thread-safe: the engine calls it under its own lock.
#pragma once

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

namespace host {

class ConnectionQuota {
 public:
  // An address holding fewer than this may use its network's overshoot.
  static constexpr size_t kNewcomerConnections = 4;

  ConnectionQuota(size_t max_total, size_t max_per_address,
                  std::vector<std::string> uncapped_addresses);

  // Null when a connection from `address` (as text, "192.0.2.7" or
  // "2001:db8::1") may open, and it is then counted; else the detail of the
  // refusal.
  const char* Admit(const std::string& address);
  // The end of a connection Admit counted.
  void Release(const std::string& address);

  size_t open() const { return total_; }
  size_t network_share() const { return per_network_; }

  // The network `address` belongs to, as a key ("4:" or "6:" and its
  // prefix's bytes); the address itself when it is not an address.
  static std::string NetworkOf(const std::string& address);

 private:
  bool Uncapped(const std::string& address) const;

  const size_t max_total_;
  const size_t per_address_;
  const size_t per_network_;
  const std::vector<std::string> uncapped_;
  size_t total_ = 0;
  std::map<std::string, size_t> by_address_;
  std::map<std::string, size_t> by_network_;
};

}  // namespace host
