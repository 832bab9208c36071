// How the connection bound is shared: per address, per /24 or /64 network
// (IPv4-mapped addresses as IPv4), newcomers in a full network, the total,
// and a trusted proxy outside the per-client bounds.
#include "connection_quota.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::ConnectionQuota;

TEST(ConnectionQuotaTest, NetworksAreSlash24AndSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"192.0.2.7", "192.0.2.200", true},
      {"192.0.2.7", "192.0.3.7", false},
      {"192.0.2.7", "::ffff:192.0.2.9", true},
      {"2001:db8:0:1::1", "2001:db8:0:1:ffff:ffff:ffff:ffff", true},
      {"2001:db8:0:1::1", "2001:db8:0:2::1", false},
      {"::ffff:192.0.2.7", "2001:db8::", false},
      {"not an address", "not an address", true},
      {"not an address", "192.0.2.7", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ConnectionQuota::NetworkOf(c.a) == ConnectionQuota::NetworkOf(c.b), c.same)
        << c.a << " " << c.b;
  }
}

TEST(ConnectionQuotaTest, OneNetworkTakesItsShareAndNewcomersAFewMore) {
  // 64 in all: a network's share is 16, its newcomers' overshoot 4.
  ConnectionQuota quota(64, 8, {"192.0.2.1"});
  const auto admit = [&](const std::string& address, int times) {
    int admitted = 0;
    for (int i = 0; i < times; ++i) admitted += quota.Admit(address) == nullptr;
    return admitted;
  };
  EXPECT_EQ(admit("2001:db8::1", 9), 8);    // its own bound
  EXPECT_EQ(admit("2001:db8::2", 9), 8);    // the network's share
  EXPECT_EQ(admit("2001:db8::3", 9), 4);    // a newcomer's overshoot
  EXPECT_EQ(admit("2001:db8::4", 1), 0);    // the overshoot is spent
  EXPECT_EQ(admit("2001:db8:1::1", 8), 8);  // another network
  // The proxy carries many clients: only the total bounds it.
  EXPECT_EQ(admit("192.0.2.1", 100), 64 - 28);
  EXPECT_STREQ(quota.Admit("198.51.100.1"), "too many connections; try again later");
  // What ends makes room in the total; the network past its share stays
  // closed to an address that is no newcomer.
  quota.Release("192.0.2.1");
  quota.Release("2001:db8::1");
  EXPECT_STREQ(quota.Admit("2001:db8::1"),
               "too many connections from this address's network; try again later");
  EXPECT_EQ(admit("198.51.100.1", 3), 2);
  EXPECT_EQ(quota.open(), 64u);
}

}  // namespace
