// The machine's own interfaces as the kernel reports them, and the notices of
// their changes, in a network namespace each test makes for itself (a veth
// pair, documentation addresses, no traffic).
#include "interface_watch.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "qiro_changes.h"
#include "qiro_network.h"
#include "test_support.h"

namespace {

using testing_support::Shell;

// Runs `body` on a thread of its own that has entered a fresh network
// namespace; commands it runs inherit that namespace. Empty on success, else
// why the namespace could not be made.
std::string InFreshNetworkNamespace(const std::function<void()>& body) {
  std::string refused;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      refused = std::string("cannot make a network namespace: ") + strerror(errno);
      return;
    }
    if (Shell("ip link add qa0 type veth peer name qb0 2>/dev/null") != 0) {
      refused = "cannot make a veth pair in the namespace (ip link add)";
      return;
    }
    body();
  });
  worker.join();
  return refused;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(InterfaceWatchTest, LinkAndAddressChangesWakeTheWatch) {
  const std::string refused = InFreshNetworkNamespace([] {
    appliance::InterfaceWatch watch;
    ASSERT_GE(watch.fd(), 0) << strerror(watch.error());
    EXPECT_FALSE(watch.Drain());
    for (const char* command : {"ip addr add 198.51.100.1/24 dev qa0", "ip link set qa0 up",
                                "ip link set qb0 up", "ip link set qb0 down",
                                "ip addr del 198.51.100.1/24 dev qa0",
                                "ip link add qc0 type veth peer name qd0", "ip link del qc0"}) {
      SCOPED_TRACE(command);
      ASSERT_EQ(Shell(command), 0);
      ASSERT_TRUE(Readable(watch.fd(), 2000));
      EXPECT_TRUE(watch.Drain());
    }
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

class MachineInterfacesTest : public testing_support::RootTest {};

// The change feed carries the kernel's notices as QIRO_CHANGED_NETWORK while
// the root reports the machine's interfaces, and not once it lists its own.
TEST_F(MachineInterfacesTest, TheFeedTellsOfTheMachinesInterfaceChanges) {
  Remove("etc/interfaces.json");
  const std::string listed = Path("etc/interfaces.json");
  const std::string refused = InFreshNetworkNamespace([&] {
    // The feed's first use, on this thread: its socket is in this namespace.
    const int fd = QiroChangesFd();
    ASSERT_GE(fd, 0);
    QiroChangesTake();
    ASSERT_EQ(Shell("ip link set qa0 up"), 0);
    ASSERT_TRUE(Readable(fd, 2000));
    EXPECT_NE(QiroChangesTake() & QIRO_CHANGED_NETWORK, 0u);

    testing_support::WriteText(listed, R"([{"id":"eth0"}])");
    usleep(100000);
    QiroChangesTake();
    ASSERT_EQ(Shell("ip link set qb0 up"), 0);
    unsigned bits = 0;
    for (int i = 0; i < 5 && Readable(fd, 100); ++i) bits |= QiroChangesTake();
    EXPECT_EQ(bits & QIRO_CHANGED_NETWORK, 0u);
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// Without etc/interfaces.json the listing is the kernel's: each interface's
// carrier and its addresses, loopback left out.
TEST_F(MachineInterfacesTest, ListingFollowsTheKernelsState) {
  Remove("etc/interfaces.json");
  const std::string refused = InFreshNetworkNamespace([] {
    ASSERT_EQ(Shell("ip link set lo up && ip addr add 198.51.100.1/24 dev qa0 && "
                    "ip link set qa0 up"),
              0);
    auto find = [](const char* id) {
      Json::Value list(Json::arrayValue);
      EXPECT_NE(qiro::network::EnumInterfacesStatus(list), 0);
      Json::Value found;
      for (const Json::Value& entry : list) {
        EXPECT_NE(entry["id"].asString(), "lo");
        if (entry["id"].asString() == id) found = entry;
      }
      return found;
    };
    // The peer is down: qa0 is up without a carrier.
    Json::Value qa0 = find("qa0");
    EXPECT_EQ(qa0["status"], "disconnected");
    ASSERT_EQ(qa0["ipv4"].size(), 1u);
    EXPECT_EQ(qa0["ipv4"][0], "198.51.100.1");
    EXPECT_EQ(find("qb0")["status"], "disconnected");

    ASSERT_EQ(Shell("ip link set qb0 up"), 0);
    // The carrier comes a moment after the link is set up.
    for (int i = 0; i < 100 && find("qa0")["status"] != "connected"; ++i) usleep(20000);
    EXPECT_EQ(find("qa0")["status"], "connected");
    EXPECT_EQ(find("qb0")["status"], "connected");
  });
  if (!refused.empty()) GTEST_SKIP() << refused;
}

}  // namespace
