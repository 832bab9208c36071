/*
 * Splits listen addresses, tries them with a throwaway bind and classifies IP text, with no state
 * kept between calls. ParseListen yields the host without brackets, the form getaddrinfo takes in
 * CheckAddressFree, which puts brackets back only for its messages. The trial socket is closed
 * before the result is returned, so the answer holds for that moment and reserves nothing for a
 * later listen.
 */
#include "listen_address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host {

bool ParseListen(const std::string& listen, std::string* host, int* port) {
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:5080"
  // splits into "[::1]" and "5080".
  const std::string::size_type colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = listen.substr(0, colon);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  const std::string digits = listen.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing: 99999 still converts and then fails the
  // range check, while a sign or a space is refused here. *host is already set by then, so callers
  // must go by the return value.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *port = std::stoi(digits);
  return *port <= 65535;
}

bool CheckAddressFree(const std::string& host, int port, std::string* error) {
  if (port == 0) return true;
  const std::string shown =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot listen on " + shown + ": " + gai_strerror(rc);
    return false;
  }
  bool free = false;
  int bind_errno = 0;
  // A name may resolve to several addresses, and the first that binds is enough. When none does,
  // the errno of the last attempt makes the message.
  for (const struct addrinfo* a = found; a != nullptr && !free; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      bind_errno = errno;
      continue;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
      free = true;
    } else {
      bind_errno = errno;
    }
    close(fd);
  }
  freeaddrinfo(found);
  if (free) return true;
  *error = bind_errno == EADDRINUSE
               ? "address " + shown + " is already in use"
               : "cannot listen on " + shown + ": " + strerror(bind_errno);
  return false;
}

bool NormalIpAddress(const std::string& text, std::string* normal) {
  char shown[INET6_ADDRSTRLEN];
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *normal = inet_ntop(AF_INET, &v4, shown, sizeof(shown));
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    *normal = inet_ntop(AF_INET6, &v6, shown, sizeof(shown));
    return true;
  }
  return false;
}

bool IsLoopback(const std::string& address) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string NameForEveryAddress(const std::string& address) {
  if (address != "0.0.0.0" && address != "::" && address != "[::]") return "";
  char name[256] = {};
  // The byte held back stays zero, so the name is terminated even if gethostname fills all it was
  // given.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "";
  return name;
}

}  // namespace host
