// What the engine's own tests share: an authentication that takes everyone
// as an administrator, a route that answers a fixed text at once, and a
// plain TCP connection to the engine on loopback.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http_routes.h"

namespace testing_support {

inline host::AuthResult AnyoneIsAdmin(const host::HttpRequest&) {
  host::AuthResult ok;
  ok.ok = true;
  ok.principal.role = "admin";
  return ok;
}

// A route of `path` without a token whose answer is `body`, made at once.
inline host::Route FixedRoute(const std::string& path, const std::string& body) {
  host::Route route;
  route.path = path;
  route.needs_token = false;
  route.handler = [body](const host::HttpRequest&) {
    host::HttpResponse response;
    response.body = body;
    return response;
  };
  return route;
}

// A connected socket to 127.0.0.1:`port` (the test fails when it cannot connect).
inline int ConnectToLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

}  // namespace testing_support
