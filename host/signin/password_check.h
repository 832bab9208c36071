// Checks a Unix account's password without the server ever reading the
// password database: the question goes to the sign-in helper, a small
// program that runs as root for one connection at a time (socket-activated
// by systemd, qiro-webapi-auth.socket) and asks PAM through the service
// "qiro-webapi", so that the machine's own policies (expiry, locks, failure
// counters) decide. The helper answers one line: whether the password is
// right and the account may be used.
//
// The wire form, on a Unix stream socket, one request a connection:
//   client: "auth\0USER\0PASSWORD\0"  or  "account\0USER\0"
//   helper: "ok\n" | "denied\n" | "account REASON\n" | "error REASON\n"
// "account" asks only whether the account may still be used (no password:
// the server asks it when a session is renewed). The helper pads every
// "denied" to the same delay, so the time of a refusal tells nothing.
//
// PasswordChecker holds no state but a count of checks in flight; it is
// safe from several threads. A check blocks its thread until the helper
// answers or the deadline passes; at most kMaxInFlight run at once, the rest
// are refused as busy at once.
#pragma once

#include <atomic>
#include <string>

namespace host {

enum class PasswordResult {
  kOk,           // the password is right and the account may be used
  kDenied,       // wrong user name or password
  kAccount,      // the password is right but the account may not be used (detail says why)
  kBusy,         // too many checks in flight: try again shortly
  kUnavailable,  // no helper answered (detail says why)
};

struct PasswordAnswer {
  PasswordResult result = PasswordResult::kUnavailable;
  std::string detail;  // for kAccount and kUnavailable: the reason, for the client
};

// Whether `user` can be a Unix user name for the helper: 1 to 32 of
// letters, digits, '_', '.', '-', not starting with '-' or '.'.
bool ValidUserName(const std::string& user);

class PasswordChecker {
 public:
  static constexpr int kMaxInFlight = 4;
  static constexpr int kTimeoutMs = 10000;

  explicit PasswordChecker(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  // The password of `user`; `password` is wiped by the caller, never kept
  // here beyond the call.
  PasswordAnswer Check(const std::string& user, const std::string& password);
  // Whether `user`'s account may still be used (no password).
  PasswordAnswer CheckAccount(const std::string& user);

  const std::string& socket_path() const { return socket_path_; }

 private:
  PasswordAnswer Ask(const std::string& request);

  const std::string socket_path_;
  std::atomic<int> in_flight_{0};
};

// Overwrites `text`'s bytes with zeros (a password, once used).
void WipeString(std::string* text);

}  // namespace host
