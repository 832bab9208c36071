// The kernel's answer through socket diagnostics: established connections
// counted and named by local port, IPv4 and IPv6, the port filter applied
// by the kernel across several ranges; listening sockets found by process.
#include "socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A listening socket on an ephemeral loopback port and the connections made
// to it, all closed at the end.
class Listener {
 public:
  explicit Listener(int family) : family_(family) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = Loopback(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), Size()) != 0 ||
        listen(fd_, 16) != 0) {
      return;
    }
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() {
    for (int fd : fds_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  bool Connect() {
    const int client = socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address = Loopback(port_);
    if (client < 0) return false;
    fds_.push_back(client);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), Size()) != 0) return false;
    const int accepted = accept(fd_, nullptr, nullptr);
    if (accepted < 0) return false;
    fds_.push_back(accepted);
    return true;
  }

 private:
  socklen_t Size() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  sockaddr_storage Loopback(int port) const {
    sockaddr_storage address = {};
    if (family_ == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      in6->sin6_addr = in6addr_loopback;
    }
    return address;
  }

  int family_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fds_;
};

appliance::PortRange Only(int port) { return {port, port}; }

TEST(SocketTableTest, CountsAndNamesConnectionsToThePortsAsked) {
  Listener v4(AF_INET), v6(AF_INET6), other(AF_INET);
  ASSERT_GT(v4.port(), 0);
  ASSERT_GT(other.port(), 0);
  const bool ipv6 = v6.port() > 0;  // a machine without IPv6 loopback tests IPv4 only
  ASSERT_TRUE(v4.Connect() && v4.Connect());
  ASSERT_TRUE(other.Connect());
  if (ipv6) {
    ASSERT_TRUE(v6.Connect());
  }

  // A port no socket of this machine uses, many times over: the filter's
  // blocks must chain to the one that matches, and reject past the last.
  std::vector<appliance::PortRange> many(appliance::kMaxPortRanges - 1, Only(1));
  many.push_back(Only(v4.port()));
  std::vector<appliance::PortRange> too_many(appliance::kMaxPortRanges, Only(1));
  too_many.push_back(Only(v4.port()));  // past the bound: ignored

  struct Case {
    const char* name;
    std::vector<appliance::PortRange> ranges;
    std::vector<std::string> peers;  // sorted
    bool needs_ipv6;
  };
  const std::vector<Case> cases = {
      {"one port", {Only(v4.port())}, {"127.0.0.1", "127.0.0.1"}, false},
      {"a range of no socket after it",
       {{v4.port(), v4.port()}, {1, 1}},
       {"127.0.0.1", "127.0.0.1"},
       false},
      {"two ports",
       {Only(other.port()), Only(v4.port())},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
       false},
      {"an IPv6 port", {Only(v6.port())}, {"::1"}, true},
      {"both families",
       {Only(v6.port()), Only(v4.port())},
       {"127.0.0.1", "127.0.0.1", "::1"},
       true},
      {"no socket there", {Only(1)}, {}, false},
      {"no ranges", {}, {}, false},
      {"the most ranges", many, {"127.0.0.1", "127.0.0.1"}, false},
      {"more than the most", too_many, {}, false},
  };
  for (const Case& c : cases) {
    if (c.needs_ipv6 && !ipv6) continue;
    SCOPED_TRACE(c.name);
    int count = -1;
    ASSERT_EQ(appliance::CountEstablished(c.ranges, &count), 0);
    EXPECT_EQ(count, static_cast<int>(c.peers.size()));
    std::vector<std::string> peers;
    ASSERT_EQ(appliance::EstablishedPeers(c.ranges, &peers), 0);
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, c.peers);
  }
}

TEST(SocketTableTest, MappedIpv4PeersAreNamedAsIpv4) {
  // A dual-stack listener sees an IPv4 client through a mapped address.
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 any = {};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    close(fd);
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t length = sizeof(any);
  getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = any.sin6_port;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const int accepted = accept(fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  std::vector<std::string> peers;
  ASSERT_EQ(appliance::EstablishedPeers({Only(ntohs(any.sin6_port))}, &peers), 0);
  EXPECT_EQ(peers, std::vector<std::string>{"127.0.0.1"});
  close(accepted);
  close(client);
  close(fd);
}

TEST(SocketTableTest, FindsTheProcessesThatListen) {
  Listener v4(AF_INET);
  ASSERT_GT(v4.port(), 0);
  EXPECT_TRUE(appliance::ProcessListensTcp(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  // The child shares the listener's descriptor until it closes it; a
  // process of its own is what a service looks like.
  const pid_t idle = fork();
  ASSERT_GE(idle, 0);
  if (idle == 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    pause();
    _exit(0);
  }
  EXPECT_TRUE(appliance::ProcessListensTcp(child));
  // Give the second child a moment to close its descriptors.
  bool listens = true;
  for (int i = 0; i < 100 && listens; ++i) {
    listens = appliance::ProcessListensTcp(idle);
    if (listens) usleep(10000);
  }
  EXPECT_FALSE(listens);
  kill(child, SIGKILL);
  kill(idle, SIGKILL);
  waitpid(child, nullptr, 0);
  waitpid(idle, nullptr, 0);
}

}  // namespace
