/*
 * Counts open connections in total, by address and by network, and refuses one that would pass a
 * bound. Admit makes its tests before it changes a count, so a refusal leaves nothing to undo, and
 * Release takes back what Admit added. The two must be paired with the same address text, since
 * both derive their map keys from it.
 */
#include "connection_quota.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace host {
namespace {

// Erasing a count at zero keeps the maps to the addresses and networks now connected; a key with
// no entry is ignored.
void Decrement(std::map<std::string, size_t>* counts, const std::string& key) {
  const auto it = counts->find(key);
  if (it != counts->end() && --it->second == 0) counts->erase(it);
}

}  // namespace

ConnectionQuota::ConnectionQuota(size_t max_total, size_t max_per_address,
                                 std::vector<std::string> uncapped_addresses)
    : max_total_(max_total),
      per_address_(max_per_address),
      per_network_(std::max<size_t>(1, max_total / 4)),
      uncapped_(std::move(uncapped_addresses)) {}

bool ConnectionQuota::Uncapped(const std::string& address) const {
  return std::find(uncapped_.begin(), uncapped_.end(), address) != uncapped_.end();
}

std::string ConnectionQuota::NetworkOf(const std::string& address) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    return "4:" + std::string(reinterpret_cast<const char*>(bytes), 3);
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(bytes, kMapped, sizeof(kMapped)) == 0) {
      return "4:" + std::string(reinterpret_cast<const char*>(bytes + 12), 3);
    }
    return "6:" + std::string(reinterpret_cast<const char*>(bytes), 8);
  }
  // Text that parses as neither, the empty string included, is its own network.
  return address;
}

const char* ConnectionQuota::Admit(const std::string& address) {
  if (total_ >= max_total_) return "too many connections; try again later";
  if (!Uncapped(address)) {
    const auto mine = by_address_.find(address);
    const size_t held = mine == by_address_.end() ? 0 : mine->second;
    if (held >= per_address_) return "too many connections from this address; try again later";
    const std::string network = NetworkOf(address);
    const auto found = by_network_.find(network);
    const size_t in_network = found == by_network_.end() ? 0 : found->second;
    // With max_total 400 the share is 100 and the newcomer bound 125: once a network holds 100, an
    // address with 4 connections is refused, while one with 3 gets its fourth as long as the
    // network is under 125.
    const size_t bound =
        held < kNewcomerConnections ? per_network_ + per_network_ / 4 : per_network_;
    if (in_network >= bound) {
      return "too many connections from this address's network; try again later";
    }
    ++by_address_[address];
    ++by_network_[network];
  }
  ++total_;
  return nullptr;
}

void ConnectionQuota::Release(const std::string& address) {
  if (total_ > 0) --total_;
  if (Uncapped(address)) return;
  Decrement(&by_address_, address);
  Decrement(&by_network_, NetworkOf(address));
}

}  // namespace host
