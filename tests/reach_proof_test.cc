// The proof of reach as the routes use it: which requests count as coming on
// a connection accepted after a change took effect.
#include "reach_proof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_engine.h"

namespace {

// Has an engine of this process accept a connection, so that the marks
// taken after it are above 0 and a change nobody marked differs from one
// marked now.
void AcceptOne() {
  host::HttpEngine engine(host::RouteTable(), host::EngineLimits(), {});
  int port = 0;
  std::string error;
  ASSERT_TRUE(engine.Listen("127.0.0.1", 0, &port, &error)) << error;
  std::thread serving([&engine] { engine.Run(); });
  const uint64_t before = host::LastAcceptedConnection();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  for (int i = 0; i < 200 && host::LastAcceptedConnection() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(fd);
  engine.Stop();
  serving.join();
  ASSERT_GT(host::LastAcceptedConnection(), before);
}

host::HttpRequest On(uint64_t connection, const std::string& client) {
  host::HttpRequest req;
  req.connection = connection;
  req.client = client;
  return req;
}

// Only connections above the change's mark count; an address that proved
// itself counts on any connection, for that change alone; idle connections
// up to the mark are closed.
TEST(ReachProofTest, OnlyConnectionsAcceptedAfterTheChangeProveAnAddress) {
  AcceptOne();
  host::ReachProof proof;
  uint64_t closed_up_to = 0;
  proof.SetIdleCloser([&](uint64_t serial) { closed_up_to = serial; });
  // No connection of this process is above the mark until one is accepted.
  proof.Applied("first");
  EXPECT_EQ(closed_up_to, host::LastAcceptedConnection());
  const uint64_t before = closed_up_to, after = closed_up_to + 1;
  EXPECT_FALSE(proof.Witness("first", On(before, "192.0.2.7")));
  EXPECT_FALSE(proof.Proven("first", On(before, "192.0.2.7")));
  EXPECT_TRUE(proof.Witness("first", On(after, "192.0.2.7")));
  EXPECT_TRUE(proof.Proven("first", On(before, "192.0.2.7")));
  EXPECT_FALSE(proof.Proven("first", On(before, "192.0.2.8")));
  proof.Applied("second");
  EXPECT_FALSE(proof.Proven("second", On(before, "192.0.2.7")));
  // A change not made by this run: every connection of the run came after it.
  EXPECT_TRUE(proof.Proven("from-an-earlier-run", On(before, "192.0.2.8")));
  EXPECT_FALSE(proof.Proven("from-an-earlier-run", On(0, "192.0.2.8")));
}

}  // namespace
