#include "socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "file_io.h"
#include "last_error.h"

namespace appliance {
namespace {

constexpr const char* kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr int kEstablished = 0x01;
constexpr int kListen = 0x0A;

struct SocketLine {
  int local_port = 0;
  int state = 0;
  unsigned long long inode = 0;
  std::string remote_hex;  // the remote address as the table writes it, without the port
};

// One row: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
bool ParseLine(const char* line, SocketLine* out) {
  char local[64], remote[64];
  unsigned int state = 0;
  unsigned long long inode = 0;
  if (sscanf(line, " %*s %63s %63s %x %*s %*s %*s %*s %*s %llu", local, remote, &state,
             &inode) != 4) {
    return false;
  }
  const char* colon = strrchr(local, ':');
  if (colon == nullptr) return false;
  out->local_port = static_cast<int>(strtol(colon + 1, nullptr, 16));
  out->state = static_cast<int>(state);
  out->inode = inode;
  const char* remote_colon = strrchr(remote, ':');
  if (remote_colon == nullptr) return false;
  out->remote_hex.assign(remote, remote_colon - remote);
  return true;
}

// The table writes an address as 32-bit words in the kernel's byte order:
// 8 hex digits for IPv4, 32 for IPv6. "" for anything else. An IPv6 address
// that maps an IPv4 one is shown as the IPv4 address.
std::string AddressText(const std::string& hex) {
  if (hex.size() != 8 && hex.size() != 32) return "";
  unsigned char bytes[16];
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    char digits[9];
    memcpy(digits, hex.data() + word * 8, 8);
    digits[8] = '\0';
    char* end = nullptr;
    const uint32_t value = static_cast<uint32_t>(strtoul(digits, &end, 16));
    if (end != digits + 8) return "";
    memcpy(bytes + word * 4, &value, 4);  // the kernel's order is this machine's
  }
  char text[INET6_ADDRSTRLEN];
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (hex.size() == 8) return inet_ntop(AF_INET, bytes, text, sizeof(text)) ? text : "";
  if (memcmp(bytes, kMapped, sizeof(kMapped)) == 0) {
    return inet_ntop(AF_INET, bytes + 12, text, sizeof(text)) ? text : "";
  }
  return inet_ntop(AF_INET6, bytes, text, sizeof(text)) ? text : "";
}

bool InRanges(const std::vector<PortRange>& ranges, int port) {
  for (const PortRange& r : ranges) {
    if (port >= r.first && port <= r.last) return true;
  }
  return false;
}

// Calls `visit` for every row of both tables; 0 or an error code (a missing
// tcp6 table, on a kernel without IPv6, holds no rows).
template <typename Visit>
int ForEachSocket(Visit visit) {
  for (const char* table : kTables) {
    std::string content;
    const int code = ReadFile(table, &content);
    if (code == kErrNotFound) continue;
    if (code != 0) return code;
    std::string::size_type at = content.find('\n');  // the heading
    while (at != std::string::npos && at + 1 < content.size()) {
      const std::string::size_type end = content.find('\n', at + 1);
      const std::string line = content.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      SocketLine socket;
      if (ParseLine(line.c_str(), &socket)) visit(socket);
      at = end;
    }
  }
  return 0;
}

}  // namespace

bool ProcessListensTcp(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::set<unsigned long long> inodes;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const struct dirent* e = readdir(d)) {
    char target[64];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(d);
  if (inodes.empty()) return false;
  bool listening = false;
  ForEachSocket([&](const SocketLine& s) {
    if (s.state == kListen && inodes.count(s.inode) != 0) listening = true;
  });
  return listening;
}

int CountEstablished(const std::vector<PortRange>& ranges, int* count) {
  int found = 0;
  const int code = ForEachSocket([&](const SocketLine& s) {
    if (s.state == kEstablished && InRanges(ranges, s.local_port)) ++found;
  });
  if (code != 0) return code;
  *count = found;
  return 0;
}

int EstablishedPeers(const std::vector<PortRange>& ranges, std::vector<std::string>* peers) {
  std::vector<std::string> found;
  const int code = ForEachSocket([&](const SocketLine& s) {
    if (s.state != kEstablished || !InRanges(ranges, s.local_port)) return;
    const std::string text = AddressText(s.remote_hex);
    if (!text.empty()) found.push_back(text);
  });
  if (code != 0) return code;
  *peers = std::move(found);
  return 0;
}

}  // namespace appliance
