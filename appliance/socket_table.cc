#include "socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "last_error.h"
#include "no_wait.h"
#include "thread_state.h"

namespace appliance {
namespace {

// The kernel's TCP states (include/net/tcp_states.h), as diagnostics' state
// masks name them.
constexpr uint32_t kEstablishedMask = 1u << 1;
constexpr uint32_t kListenMask = 1u << 10;

// How a failure names the kernel's interface.
constexpr const char* kDiag = "NETLINK_SOCK_DIAG";

struct DiagSocket {
  int family = 0;
  unsigned long long inode = 0;
  const uint32_t* remote = nullptr;  // 4 words, network order; IPv4 in the first
};

// Appends one filter operation.
void PushOp(std::string* code, uint8_t op, uint8_t yes, uint16_t no) {
  inet_diag_bc_op item;
  item.code = op;
  item.yes = yes;
  item.no = no;
  code->append(reinterpret_cast<const char*>(&item), sizeof(item));
}

// The filter program that keeps sockets whose local port lies in one of
// `ranges`, as INET_DIAG_REQ_BYTECODE carries it. Each range is a block
// "port >= first; port <= last; accept": a failed comparison jumps to the
// next block, past the last one to rejection (a jump 4 bytes beyond the
// end), and an accepting jump lands exactly on the end.
std::string PortFilter(const std::vector<PortRange>& ranges) {
  constexpr uint16_t kCompare = 2 * sizeof(inet_diag_bc_op);  // the op and its port
  constexpr uint16_t kJump = sizeof(inet_diag_bc_op);
  const size_t n = ranges.size() < kMaxPortRanges ? ranges.size() : kMaxPortRanges;
  const size_t total = n * (2 * kCompare + kJump) - kJump;  // the last block needs no jump
  std::string code;
  code.reserve(total);
  for (size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    const size_t left = total - code.size();  // bytes from this block's first op to the end
    const uint16_t block = 2 * kCompare + (last ? 0 : kJump);
    // A failed comparison: the next block, or past the end to reject.
    const uint16_t fail_first = last ? static_cast<uint16_t>(left + 4) : block;
    const uint16_t fail_second = static_cast<uint16_t>(fail_first - kCompare);
    PushOp(&code, INET_DIAG_BC_S_GE, kCompare, fail_first);
    PushOp(&code, 0, 0, static_cast<uint16_t>(ranges[i].first));
    PushOp(&code, INET_DIAG_BC_S_LE, kCompare, fail_second);
    PushOp(&code, 0, 0, static_cast<uint16_t>(ranges[i].last));
    if (!last) {
      // An unconditional jump takes its "no" branch: to the end, accepted.
      PushOp(&code, INET_DIAG_BC_JMP, kJump, static_cast<uint16_t>(left - 2 * kCompare));
    }
  }
  return code;
}

// Asks the kernel for the TCP sockets of `family` in `states` that pass
// `filter` (none: all) and calls `visit` for each. 0 or an error code; a
// kernel without IPv6 has no AF_INET6 sockets to list.
template <typename Visit>
int DumpFamily(int family, uint32_t states, const std::string& filter, Visit visit) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return NoteIoFailure("socket", kDiag, errno);
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  };
  Request request;
  memset(&request, 0, sizeof(request));
  const size_t attribute = filter.empty() ? 0 : RTA_LENGTH(filter.size());
  request.header.nlmsg_len = static_cast<uint32_t>(sizeof(request) + RTA_ALIGN(attribute));
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  rtattr rta;
  rta.rta_type = INET_DIAG_REQ_BYTECODE;
  rta.rta_len = static_cast<unsigned short>(attribute);
  const char padding[RTA_ALIGNTO] = {};
  iovec parts[4] = {
      {&request, sizeof(request)},
      {&rta, filter.empty() ? 0 : sizeof(rta)},
      {const_cast<char*>(filter.data()), filter.size()},
      {const_cast<char*>(padding), RTA_ALIGN(attribute) - attribute},
  };
  sockaddr_nl kernel;
  memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  msghdr message;
  memset(&message, 0, sizeof(message));
  message.msg_name = &kernel;
  message.msg_namelen = sizeof(kernel);
  message.msg_iov = parts;
  message.msg_iovlen = 4;
  int code = 0;
  if (sendmsg(fd, &message, 0) < 0) {
    code = NoteIoFailure("send to", kDiag, errno);
    close(fd);
    return code;
  }
  // Aligned for the headers the kernel writes into it; a dump's part is
  // at most a page or two.
  alignas(nlmsghdr) static thread_local char buffer[32 * 1024];
  bool done = false;
  while (!done && code == 0) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = NoteIoFailure("receive from", kDiag, errno);
      break;
    }
    if (n == 0) break;
    // NLMSG_OK and NLMSG_NEXT spelt out: the macros compare a signed length
    // with the header's unsigned one.
    size_t left = static_cast<size_t>(n);
    for (const char* at = buffer; left >= sizeof(nlmsghdr);) {
      const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
      at += step;
      left -= step;
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        const int err = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EIO;
        // No handler for the family: a kernel without IPv6.
        if (family == AF_INET6 && (err == ENOENT || err == EAFNOSUPPORT)) {
          done = true;
        } else {
          code = NoteIoFailure("dump of", kDiag, err != 0 ? err : EIO);
        }
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const inet_diag_msg* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      DiagSocket socket;
      socket.family = found->idiag_family;
      socket.inode = found->idiag_inode;
      socket.remote = found->id.idiag_dst;
      visit(socket);
    }
  }
  close(fd);
  return code;
}

template <typename Visit>
int Dump(uint32_t states, const std::string& filter, Visit visit) {
  if (const int refused = RefuseWait("dump", kDiag)) return refused;
  const int code = DumpFamily(AF_INET, states, filter, visit);
  return code != 0 ? code : DumpFamily(AF_INET6, states, filter, visit);
}

// The remote address as text; an IPv6 address that maps an IPv4 one is
// shown as the IPv4 address. "" for a family of another kind.
std::string RemoteText(const DiagSocket& s) {
  char text[INET6_ADDRSTRLEN];
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s.remote);
  if (s.family == AF_INET) return inet_ntop(AF_INET, bytes, text, sizeof(text)) ? text : "";
  if (s.family != AF_INET6) return "";
  if (memcmp(bytes, kMapped, sizeof(kMapped)) == 0) {
    return inet_ntop(AF_INET, bytes + 12, text, sizeof(text)) ? text : "";
  }
  return inet_ntop(AF_INET6, bytes, text, sizeof(text)) ? text : "";
}

// The answer of the calling thread's last count: a caller asks for the count
// and then for the peers of the same ports (the log module does), and one
// dump of the kernel's table answers both.
struct LastCount {
  std::vector<PortRange> ranges;
  std::vector<std::string> peers;
  int64_t at_ns = 0;
  bool valid = false;
};
thread_local LastCount* t_last = nullptr;
// Long enough for the call that follows the count, too short to show a
// client that left a moment before.
constexpr int64_t kLastCountNs = 50 * 1000 * 1000;

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool SameRanges(const std::vector<PortRange>& a, const std::vector<PortRange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || a[i].last != b[i].last) return false;
  }
  return true;
}

// One dump: the number of matching connections and their remote addresses.
int Established(const std::vector<PortRange>& ranges, int* count, std::vector<std::string>* peers) {
  int found = 0;
  peers->clear();
  if (!ranges.empty()) {
    const int code = Dump(kEstablishedMask, PortFilter(ranges), [&](const DiagSocket& s) {
      ++found;
      std::string text = RemoteText(s);
      if (!text.empty()) peers->push_back(std::move(text));
    });
    if (code != 0) return code;
  }
  *count = found;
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
  // Listening sockets are few (their own table in the kernel); no filter.
  bool listening = false;
  Dump(kListenMask, std::string(), [&](const DiagSocket& s) {
    if (inodes.count(s.inode) != 0) listening = true;
  });
  return listening;
}

int CountEstablished(const std::vector<PortRange>& ranges, int* count) {
  LastCount& last = ThreadState(&t_last);
  last.valid = false;
  const int code = Established(ranges, count, &last.peers);
  if (code != 0) return code;
  last.ranges = ranges;
  last.at_ns = MonotonicNs();
  last.valid = true;
  return 0;
}

int EstablishedPeers(const std::vector<PortRange>& ranges, std::vector<std::string>* peers) {
  LastCount& last = ThreadState(&t_last);
  if (last.valid && SameRanges(last.ranges, ranges) && MonotonicNs() - last.at_ns < kLastCountNs) {
    // Taken once: a later call asks the kernel again.
    last.valid = false;
    *peers = std::move(last.peers);
    return 0;
  }
  last.valid = false;
  int count = 0;
  std::vector<std::string> found;
  const int code = Established(ranges, &count, &found);
  if (code != 0) return code;
  *peers = std::move(found);
  return 0;
}

}  // namespace appliance
