/*
 * Turns a password or account question into one exchange with the sign-in helper over a Unix
 * socket. The two public checks only build the NUL-separated request; the shared exchange takes a
 * slot, connects, sends, half-closes, reads one line and maps it to a result. The socket is
 * non-blocking and its waits share a single deadline. An answer starts as unavailable, so a
 * failure after the slot check need only set the detail.
 */
#include "password_check.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace host {
namespace {

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `fd` is ready for `events` or `deadline_ms` passes.
bool WaitFor(int fd, short events, int64_t deadline_ms) {
  // The time left is worked out afresh on each pass, so a signal that interrupts poll does not
  // extend the wait. An error or hang-up also counts as ready; the send or recv that follows
  // reports it.
  for (;;) {
    const int64_t left = deadline_ms - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Owns the descriptor, so each early return in Ask closes it; a copy would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A NUL fails like other bytes outside the set, so a name that passes cannot end its field of the
// request early.
bool ValidUserName(const std::string& user) {
  if (user.empty() || user.size() > 32 || user[0] == '-' || user[0] == '.') return false;
  for (const char c : user) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void WipeString(std::string* text) {
  if (text->empty()) return;
  // clear alone would leave the bytes in the buffer, and a plain memset could be optimised away.
  explicit_bzero(&(*text)[0], text->size());
  text->clear();
}

PasswordAnswer PasswordChecker::Check(const std::string& user, const std::string& password) {
  std::string request;
  // The fixed parts need 7 of these 16 bytes, so no append reallocates and leaves an unwiped copy
  // of the password in freed memory.
  request.reserve(16 + user.size() + password.size());
  request.append("auth", 5).append(user).push_back('\0');
  request.append(password).push_back('\0');
  PasswordAnswer answer = Ask(request);
  WipeString(&request);
  return answer;
}

PasswordAnswer PasswordChecker::CheckAccount(const std::string& user) {
  std::string request("account", 8);
  request.append(user).push_back('\0');
  return Ask(request);
}

PasswordAnswer PasswordChecker::Ask(const std::string& request) {
  PasswordAnswer answer;
  // fetch_add returns the count before this call: with 4 in flight, the fifth caller sees 4, takes
  // its increment back and is refused.
  if (in_flight_.fetch_add(1) >= kMaxInFlight) {
    in_flight_.fetch_sub(1);
    answer.result = PasswordResult::kBusy;
    return answer;
  }
  struct Release {
    std::atomic<int>* count;
    ~Release() { count->fetch_sub(1); }
  } release{&in_flight_};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof(address.sun_path)) {
    answer.detail = "the sign-in helper's socket path is too long";
    return answer;
  }
  memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    answer.detail = std::string("cannot make a socket: ") + strerror(errno);
    return answer;
  }
  const int64_t deadline = MonotonicMs() + kTimeoutMs;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      errno != EINPROGRESS && errno != EAGAIN) {
    answer.detail = "password sign-in is not available: cannot reach the sign-in helper at " +
                    socket_path_ + ": " + strerror(errno);
    return answer;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(fd.get(), POLLOUT, deadline)) {
      answer.detail = "the sign-in helper did not take the request in time";
      return answer;
    }
    const ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      answer.detail = std::string("the sign-in helper closed the connection: ") + strerror(errno);
      return answer;
    }
    sent += static_cast<size_t>(n);
  }
  // The helper reads until end of input, so without this half-close it would go on waiting instead
  // of answering.
  shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos) {
    if (!WaitFor(fd.get(), POLLIN, deadline)) {
      answer.detail = "the sign-in helper did not answer within " +
                      std::to_string(kTimeoutMs / 1000) + " s";
      return answer;
    }
    const ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    // Bounds a reply without a newline: at most 512 bytes plus one read of 256.
    if (reply.size() > 512) break;
  }
  const size_t end = reply.find('\n');
  if (end == std::string::npos) {
    answer.detail = "the sign-in helper gave no answer";
    return answer;
  }
  // Only printable ASCII of the helper's line reaches a client or a log.
  std::string line;
  for (const char c : reply.substr(0, end)) {
    if (c >= 0x20 && c < 0x7f) line.push_back(c);
  }
  if (line == "ok") {
    answer.result = PasswordResult::kOk;
  } else if (line == "denied") {
    answer.result = PasswordResult::kDenied;
  } else if (line.compare(0, 8, "account ") == 0) {
    answer.result = PasswordResult::kAccount;
    answer.detail = line.substr(8);
  } else if (line.compare(0, 6, "error ") == 0) {
    answer.detail = "the sign-in helper failed: " + line.substr(6);
  } else {
    answer.detail = "the sign-in helper gave an answer this server does not know";
  }
  return answer;
}

}  // namespace host
