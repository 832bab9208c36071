/*
 * Exchanges raw HTTP bytes with a server on the loopback address and reads a process's resident
 * memory from /proc. A connection opens in its constructor, Send writes requests as given, and
 * ReadAnswers gathers text until enough whole answers are in; StatusCodes can then pick the codes
 * out of that text.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>

namespace testing_support {

RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    // With -1 here Send returns false, and ReadAnswers waits out its time and returns "", since
    // poll ignores a negative descriptor.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// How many whole answers `text` holds.
int WholeAnswers(const std::string& text) {
  int count = 0;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos) return count;
    // Stays 0 for a head without Content-Length, which counts as whole at its blank line.
    size_t length = 0;
    static const std::regex kLength("\r\ncontent-length: *([0-9]+)", std::regex::icase);
    std::smatch m;
    const std::string head = text.substr(at, end - at);
    if (std::regex_search(head, m, kLength)) length = std::stoul(m[1]);
    // With the blank line found at 80 and a length of 20, the answer is whole at 104 bytes, where
    // the next one starts.
    if (text.size() < end + 4 + length) return count;
    ++count;
    at = end + 4 + length;
  }
}

}  // namespace

std::string RawConnection::ReadAnswers(int count, double seconds) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (WholeAnswers(text) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    // Waiting only for what is left makes the deadline cover all reads together; on timeout or
    // close the caller gets the partial text.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::vector<int> StatusCodes(const std::string& text) {
  std::vector<int> codes;
  static const std::regex kStatus("HTTP/1\\.[01] ([0-9]{3}) ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kStatus);
       it != std::sregex_iterator(); ++it) {
    codes.push_back(std::stoi((*it)[1]));
  }
  return codes;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the colon and stops before the unit.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace testing_support
