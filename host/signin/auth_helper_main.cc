// qiro-webapi-auth: the sign-in helper. It answers one question on its
// standard input and output (a connection that systemd accepted on
// qiro-webapi-auth.socket, which only the server's group may open):
//
//   "auth\0USER\0PASSWORD\0"  → is the password right, and may the account be used?
//   "account\0USER\0"          → may the account still be used?
//
// with one line: "ok", "denied", "account REASON" or "error REASON"
// (password_check.h). It asks PAM through the service "qiro-webapi"
// (/etc/pam.d/qiro-webapi, which includes the machine's common-auth and
// common-account), so the machine's own password, expiry, lock and
// failure-count policies decide; it never reads the password database
// itself. It runs as root because pam_unix needs that to check a password;
// it holds the request in memory only, wipes the password after use, and
// logs the user and the outcome, never the password or its length.
//
// A "denied" answer is given kRefusalDelayMs after the request arrived,
// whatever failed (unknown user, wrong password, PAM's own delay turned
// off), so that its time tells nothing.
#include <security/pam_appl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "password_check.h"

namespace {

constexpr size_t kMaxRequest = 1200;
constexpr long kRefusalDelayMs = 2000;
// A client that does not finish its request in this time is dropped.
constexpr unsigned kReadSeconds = 10;

long MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void Answer(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// PAM's questions: the password for a prompt that hides what is typed,
// nothing for anything else (a module that wants more than a password, such
// as a one-time code, fails the sign-in).
struct Conversation {
  const char* password;
};

int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  const auto* conversation = static_cast<const Conversation*>(data);
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        if (conversation->password == nullptr) {
          free(replies);
          return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(conversation->password);
        if (replies[i].resp == nullptr) {
          free(replies);
          return PAM_BUF_ERR;
        }
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        for (int j = 0; j < i; ++j) free(replies[j].resp);
        free(replies);
        return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// PAM's own failure delay is replaced by the helper's fixed one.
void NoDelay(int, unsigned, void*) {}

const char* AccountReason(int status) {
  switch (status) {
    case PAM_ACCT_EXPIRED:
      return "the account has expired";
    case PAM_NEW_AUTHTOK_REQD:
      return "the password has expired and must be changed first";
    case PAM_PERM_DENIED:
      return "the account is locked or not allowed to sign in";
    case PAM_MAXTRIES:
      return "too many failed attempts: the account is locked for now";
    default:
      // Debian's common-account ends in pam_deny, which turns pam_unix's own
      // reason (expired, locked) into a plain authentication error.
      return "the account is expired, locked or not allowed to sign in";
  }
}

}  // namespace

int main() {
  openlog("qiro-webapi-auth", LOG_PID, LOG_AUTHPRIV);
  alarm(kReadSeconds + 30);  // nothing here may run for long
  const long started = MonotonicMs();
  std::string request;
  char buffer[512];
  // A read past its time ends the helper (SIGALRM's default).
  alarm(kReadSeconds);
  while (request.size() <= kMaxRequest) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n < 0) return 1;
    if (n == 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  alarm(30);
  explicit_bzero(buffer, sizeof(buffer));
  if (request.size() > kMaxRequest) {
    explicit_bzero(&request[0], request.size());
    Answer("error request too long");
    return 1;
  }
  // Fields end with NUL: the operation, the user and, for "auth", the password.
  std::string fields[3];
  int count = 0;
  size_t at = 0;
  while (at < request.size() && count < 3) {
    const size_t end = request.find('\0', at);
    if (end == std::string::npos) break;
    fields[count++] = request.substr(at, end - at);
    at = end + 1;
  }
  explicit_bzero(&request[0], request.size());
  const bool auth = count == 3 && fields[0] == "auth" && at == request.size();
  const bool account = count == 2 && fields[0] == "account" && at == request.size();
  if (!auth && !account) {
    Answer("error malformed request");
    return 1;
  }
  const std::string& user = fields[1];
  const auto refuse = [&](const char* why) {
    syslog(LOG_NOTICE, "%s user=%s refused: %s", auth ? "auth" : "account",
           host::ValidUserName(user) ? user.c_str() : "(not a user name)", why);
    const long left = started + kRefusalDelayMs - MonotonicMs();
    if (auth && left > 0) {
      const timespec pause{left / 1000, (left % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
    }
    Answer("denied");
  };
  if (!host::ValidUserName(user)) {
    if (auth) explicit_bzero(&fields[2][0], fields[2].size());
    refuse("not a user name");
    return 0;
  }
  Conversation conversation{auth ? fields[2].c_str() : nullptr};
  const pam_conv conv{Converse, &conversation};
  pam_handle_t* pam = nullptr;
  int status = pam_start("qiro-webapi", user.c_str(), &conv, &pam);
  if (status != PAM_SUCCESS) {
    if (auth) explicit_bzero(&fields[2][0], fields[2].size());
    Answer(std::string("error cannot start PAM: ") + pam_strerror(pam, status));
    return 1;
  }
  pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoDelay));
  if (auth) {
    status = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    explicit_bzero(&fields[2][0], fields[2].size());
    conversation.password = nullptr;
    if (status != PAM_SUCCESS) {
      pam_end(pam, status);
      refuse(status == PAM_USER_UNKNOWN ? "unknown user" : "authentication failed");
      return 0;
    }
  }
  status = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(pam, status);
  if (status == PAM_USER_UNKNOWN) {
    refuse("unknown user");
    return 0;
  }
  if (status != PAM_SUCCESS) {
    const char* reason = AccountReason(status);
    syslog(LOG_NOTICE, "%s user=%s refused: %s", auth ? "auth" : "account", user.c_str(), reason);
    Answer(std::string("account ") + reason);
    return 0;
  }
  if (auth) syslog(LOG_INFO, "auth user=%s accepted", user.c_str());
  Answer("ok");
  return 0;
}
