/*
 * Mints and redeems one-time sign-in codes and keeps the sessions opened from them or from
 * passwords. A code is a nonce and an expiry under a keyed MAC, so it needs no record until
 * Exchange takes it; from then until it expires, its nonce stays in taken_ and, when a file is
 * given, on disk. Sessions are stored under the SHA-256 of their token, and the first 12 hex
 * digits of that digest make their public name. Check slides a session's expiry, and
 * ExpireSessions sweeps those left unused. One mutex guards the key, the codes and the sessions,
 * and ended sessions are reported after it is released.
 */
#include "sessions.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <utility>

#include "file_util.h"

namespace host {
namespace {

constexpr size_t kNonceBytes = 16;
constexpr size_t kExpiryBytes = 8;
constexpr size_t kMacBytes = 16;  // HMAC-SHA-256 cut to 128 bits
// 16 + 8 + 16 = 40 bytes, which make a code of 80 hex digits.
constexpr size_t kCodeBytes = kNonceBytes + kExpiryBytes + kMacBytes;
constexpr size_t kSessionTokenBytes = 32;
// What the MAC covers besides nonce and expiry, so that a MAC made with the
// same key for any other purpose can never pass as a sign-in code.
constexpr char kCodeLabel[] = "qiro-webapi sign-in code 1";

bool RandomBytes(unsigned char* out, size_t size) {
  size_t have = 0;
  while (have < size) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until the buffer is full.
    const ssize_t n = getrandom(out + have, size - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// Upper-case digits are refused, so a given run of bytes has only one accepted spelling.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex of exactly `size` bytes; false for anything else.
bool Unhex(const std::string& text, unsigned char* out, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool CodeMac(const std::string& key, const unsigned char* nonce_and_expiry, unsigned char* mac) {
  // sizeof takes in the label's final NUL, which marks where the label ends and the nonce begins.
  // Minting and checking both come through here, so a change to this layout makes outstanding
  // codes invalid.
  std::string message(kCodeLabel, sizeof(kCodeLabel));
  message.append(reinterpret_cast<const char*>(nonce_and_expiry), kNonceBytes + kExpiryBytes);
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int full_size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), full,
           &full_size) == nullptr ||
      full_size < kMacBytes) {
    return false;
  }
  // Only the first 16 of the 32 HMAC bytes go into the code.
  std::copy(full, full + kMacBytes, mac);
  return true;
}

// Names the map entry for a token, so the store can recognise a token without holding it.
std::string Digest(const std::string& token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return Hex(digest, sizeof(digest));
}

}  // namespace

const char kSigninHint[] = "run `qiro-webapi signin --root DIR` for a fresh sign-in address";

// Lays out nonce, expiry and MAC in that order and returns them as hex. Nothing is stored:
// Exchange trusts the MAC to tell it that the expiry is genuine. On failure *code is left as it
// was.
bool MintSigninCode(const std::string& key, int64_t now_ms, std::string* code,
                    int64_t lifetime_ms) {
  if (key.empty()) return false;
  unsigned char bytes[kCodeBytes];
  if (!RandomBytes(bytes, kNonceBytes)) return false;
  const uint64_t expiry = static_cast<uint64_t>(now_ms + lifetime_ms);
  for (size_t i = 0; i < kExpiryBytes; ++i) {
    // Most significant byte first, as Exchange reads it back: an expiry of 1000 (0x3e8) ends in
    // the bytes 03 e8 after six zeros.
    bytes[kNonceBytes + i] = static_cast<unsigned char>(expiry >> (8 * (kExpiryBytes - 1 - i)));
  }
  if (!CodeMac(key, bytes, bytes + kNonceBytes + kExpiryBytes)) return false;
  *code = Hex(bytes, sizeof(bytes));
  return true;
}

// The causes that a new code can cure get the hint appended; the two server failures return early
// without it.
std::string CodeRefusalText(CodeResult result) {
  std::string cause;
  switch (result) {
    case CodeResult::kAccepted:
      return "";
    case CodeResult::kInvalid:
      cause = "sign-in code not valid for this server";
      break;
    case CodeResult::kExpired:
      cause = "sign-in code expired";
      break;
    case CodeResult::kUsed:
      cause = "sign-in code already used";
      break;
    case CodeResult::kTooMany:
      cause = "too many sign-ins in the last 10 minutes";
      break;
    case CodeResult::kNoRandom:
      return "cannot make a session token (no random numbers)";
    case CodeResult::kNotRecorded:
      return "cannot record the sign-in code as used (see the server's log)";
  }
  return cause + "; " + kSigninHint;
}

std::string SessionRefusalText(SessionResult result) {
  if (result == SessionResult::kExpired) return std::string("session expired; ") + kSigninHint;
  return "not authenticated";
}

SessionStore::SessionStore(std::string key, int64_t session_lifetime_ms,
                           std::string used_codes_file, int64_t now_ms)
    : key_(std::move(key)),
      session_lifetime_ms_(session_lifetime_ms),
      used_codes_file_(std::move(used_codes_file)) {
  if (used_codes_file_.empty()) return;
  qiro::MutexLock lock(&mu_);
  LoadTakenCodes(now_ms);
}

// Called with mu_ held. Restores the codes used before a restart, since otherwise one that had not
// yet expired could be used again.
void SessionStore::LoadTakenCodes(int64_t now_ms) {
  std::string content;
  const qiro::FileError failure = qiro::ReadFile(used_codes_file_, &content);
  if (failure.failed()) {
    // No file yet means that no code has been recorded as used.
    if (failure.error == ENOENT) return;
    fprintf(stderr, "qiro-webapi: cannot read %s: %s; sign-in codes are refused for %lld minutes\n",
            used_codes_file_.c_str(), strerror(failure.error),
            static_cast<long long>(kSigninCodeLifetimeMs / 60000));
    // Which codes were taken is unknown: refuse them all while any of them
    // may still be good, as a full store does.
    for (size_t i = 0; i < kMaxTakenCodes; ++i) {
      taken_["unknown-" + std::to_string(i)] = now_ms + kSigninCodeLifetimeMs + 60 * 1000;
    }
    return;
  }
  // One "NONCE EXPIRY_MS" a line; anything else is skipped.
  size_t start = 0;
  while (start < content.size() && taken_.size() < kMaxTakenCodes) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    unsigned char nonce[kNonceBytes];
    // The nonce is decoded only to test its form; the map keeps the hex text, which is also what
    // Exchange looks up.
    if (space == std::string::npos || !Unhex(line.substr(0, space), nonce, sizeof(nonce))) {
      continue;
    }
    const std::string digits = line.substr(space + 1);
    // At most 18 digits always fit in an int64_t, so stoll below cannot throw on a damaged line.
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const int64_t expiry = std::stoll(digits);
    if (expiry > now_ms) taken_[line.substr(0, space)] = expiry;
  }
}

// Writes the whole map anew, so entries that Exchange has just dropped as expired leave the file
// too. Called with mu_ held, so that two sign-ins cannot write over each other's entries.
bool SessionStore::SaveTakenCodes() {
  std::string content;
  for (const auto& taken : taken_) {
    content += taken.first + " " + std::to_string(taken.second) + "\n";
  }
  const qiro::FileError failure = qiro::ReplaceFile(used_codes_file_, content, 0600);
  if (!failure.failed()) return true;
  fprintf(stderr, "qiro-webapi: cannot %s %s: %s\n", failure.operation, failure.path.c_str(),
          failure.reason != nullptr ? failure.reason : strerror(failure.error));
  return false;
}

// Callers release mu_ first, so the callback may call the store again without blocking on a lock
// its own thread holds.
void SessionStore::TellEnded(const std::vector<std::string>& names) const {
  if (!on_end_) return;
  for (const std::string& name : names) on_end_(name);
}

// Uses the same bound as Exchange's expiry test, so for a given now_ms it drops only nonces whose
// codes are refused as expired anyway.
void SessionStore::ForgetExpiredCodes(int64_t now_ms) {
  for (auto it = taken_.begin(); it != taken_.end();) {
    it = it->second <= now_ms ? taken_.erase(it) : std::next(it);
  }
}

// Called with mu_ held. At the limit it makes room by dropping one session and never refuses the
// new one; the dropped name goes into `ended` for the caller to report after unlocking.
void SessionStore::Insert(const std::string& digest, Session session,
                          std::vector<std::string>* ended) {
  if (sessions_.size() >= kMaxSessions) {
    // Sliding expiry: the session due first is the one unused for longest.
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.expiry_ms < oldest->second.expiry_ms) oldest = it;
    }
    // A session already marked ended was reported by ExpireSessions and must not be reported
    // twice.
    if (!oldest->second.ended) ended->push_back("session:" + oldest->first.substr(0, 12));
    sessions_.erase(oldest);
  }
  sessions_[digest] = std::move(session);
}

// Trusts its caller to have checked the user and chosen the role. The token leaves through *token
// only, and that is left alone when random bytes cannot be had.
bool SessionStore::Open(const std::string& user, const std::string& role,
                        const std::string& client, int64_t now_ms, std::string* token) {
  unsigned char fresh[kSessionTokenBytes];
  if (!RandomBytes(fresh, sizeof(fresh))) return false;
  const std::string session = Hex(fresh, sizeof(fresh));
  std::vector<std::string> ended;
  {
    qiro::MutexLock lock(&mu_);
    Insert(Digest(session),
           Session{now_ms + session_lifetime_ms_, false, user, role, client, now_ms, now_ms},
           &ended);
  }
  TellEnded(ended);
  *token = session;
  return true;
}

std::vector<SessionInfo> SessionStore::List() const {
  std::vector<SessionInfo> list;
  {
    qiro::MutexLock lock(&mu_);
    for (const auto& entry : sessions_) {
      if (entry.second.ended) continue;
      const Session& s = entry.second;
      list.push_back(SessionInfo{"session:" + entry.first.substr(0, 12), s.user, s.role, s.client,
                                 s.started_ms, s.last_used_ms});
    }
  }
  // Most recently used first; the name settles ties so that the order does not vary between calls.
  std::sort(list.begin(), list.end(), [](const SessionInfo& a, const SessionInfo& b) {
    return a.last_used_ms != b.last_used_ms ? a.last_used_ms > b.last_used_ms : a.name < b.name;
  });
  return list;
}

bool SessionStore::EndByName(const std::string& name) {
  // A name is the 8 characters of "session:" and 12 hex digits, 20 in all. A shorter prefix is
  // refused, as it could match some other session.
  if (name.compare(0, 8, "session:") != 0 || name.size() != 20) return false;
  const std::string prefix = name.substr(8);
  bool ended = false;
  {
    qiro::MutexLock lock(&mu_);
    auto found = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first.compare(0, 12, prefix) == 0) {
        found = it;
        break;
      }
    }
    if (found == sessions_.end()) return false;
    // An entry that has expired but is still kept is erased without a second report, and the
    // result is true all the same.
    ended = !found->second.ended;
    sessions_.erase(found);
  }
  if (ended) TellEnded({name});
  return true;
}

// Changes the role in place, so the token and expiry stay as they are. Ended sessions are passed
// over.
bool SessionStore::SetRole(const std::string& name, const std::string& role) {
  if (name.compare(0, 8, "session:") != 0 || name.size() != 20) return false;
  qiro::MutexLock lock(&mu_);
  for (auto& entry : sessions_) {
    if (entry.first.compare(0, 12, name, 8, 12) == 0 && !entry.second.ended) {
      entry.second.role = role;
      return true;
    }
  }
  return false;
}

CodeResult SessionStore::Exchange(const std::string& code, int64_t now_ms, std::string* token,
                                  const std::string& client) {
  unsigned char bytes[kCodeBytes];
  unsigned char mac[kMacBytes];
  std::string key;
  {
    qiro::MutexLock lock(&mu_);
    // Copied so that the MAC is worked out without holding the lock.
    key = key_;
  }
  // The MAC is checked before the expiry is looked at, and in constant time, so the time taken
  // does not show how many bytes matched. Bad hex and a wrong MAC get the same result.
  if (!Unhex(code, bytes, sizeof(bytes)) || !CodeMac(key, bytes, mac) ||
      CRYPTO_memcmp(mac, bytes + kNonceBytes + kExpiryBytes, kMacBytes) != 0) {
    return CodeResult::kInvalid;
  }
  uint64_t expiry = 0;
  for (size_t i = 0; i < kExpiryBytes; ++i) expiry = expiry << 8 | bytes[kNonceBytes + i];
  // Only the key's holder can mint, but a code that claims a longer life than
  // any minted here is still not taken.
  if (expiry > static_cast<uint64_t>(INT64_MAX) ||
      static_cast<int64_t>(expiry) > now_ms + kSigninCodeLifetimeMs + 60 * 1000) {
    return CodeResult::kInvalid;
  }
  if (static_cast<int64_t>(expiry) <= now_ms) return CodeResult::kExpired;

  unsigned char fresh[kSessionTokenBytes];
  // Drawn before the code is marked as used, so a failure here leaves the code good for another
  // try.
  if (!RandomBytes(fresh, sizeof(fresh))) return CodeResult::kNoRandom;
  const std::string nonce = Hex(bytes, kNonceBytes);
  const std::string session = Hex(fresh, sizeof(fresh));

  std::vector<std::string> ended;
  {
    qiro::MutexLock lock(&mu_);
    ForgetExpiredCodes(now_ms);
    // This test and the insertion below are under one lock, so of two requests racing with the
    // same code only one gets a session.
    if (taken_.count(nonce) != 0) return CodeResult::kUsed;
    // Expired entries are gone by now, so this counts codes that could still be replayed. Dropping
    // one to make room would make it usable again, so the sign-in is refused instead.
    if (taken_.size() >= kMaxTakenCodes) return CodeResult::kTooMany;
    taken_[nonce] = static_cast<int64_t>(expiry);
    // On disk before the session is handed out: a crash after the answer
    // must not make the code good again. When it cannot be written the code
    // stays taken here and signs nobody in.
    if (!used_codes_file_.empty() && !SaveTakenCodes()) return CodeResult::kNotRecorded;
    Insert(Digest(session),
           Session{now_ms + session_lifetime_ms_, false, "", "admin", client, now_ms, now_ms},
           &ended);
  }
  TellEnded(ended);
  *token = session;
  return CodeResult::kAccepted;
}

// Renews a live session to a full lifetime from now. An expired one is erased here, so its token
// gets kExpired once and kUnknown after that.
SessionResult SessionStore::Check(const std::string& token, int64_t now_ms,
                                  int64_t* expires_in_ms, SessionInfo* info) {
  const std::string digest = Digest(token);
  std::vector<std::string> ended;
  {
    qiro::MutexLock lock(&mu_);
    const auto it = sessions_.find(digest);
    if (it == sessions_.end()) return SessionResult::kUnknown;
    // A session whose expiry equals now_ms has already expired.
    if (it->second.expiry_ms > now_ms) {
      it->second.expiry_ms = now_ms + session_lifetime_ms_;
      it->second.last_used_ms = now_ms;
      *expires_in_ms = session_lifetime_ms_;
      if (info != nullptr) {
        const Session& s = it->second;
        *info = SessionInfo{"session:" + digest.substr(0, 12), s.user, s.role, s.client,
                            s.started_ms, s.last_used_ms};
      }
      return SessionResult::kValid;
    }
    if (!it->second.ended) ended.push_back("session:" + digest.substr(0, 12));
    sessions_.erase(it);
  }
  TellEnded(ended);
  return SessionResult::kExpired;
}

// Works in two stages: an expired session is first marked and reported, and a later sweep erases
// it once it is more than kSigninCodeLifetimeMs past its expiry. List hides it in between.
void SessionStore::ExpireSessions(int64_t now_ms) {
  std::vector<std::string> ended;
  {
    qiro::MutexLock lock(&mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.expiry_ms > now_ms) {
        ++it;
        continue;
      }
      if (!it->second.ended) {
        it->second.ended = true;
        ended.push_back("session:" + it->first.substr(0, 12));
      }
      // Kept for a while to answer "expired" once, then forgotten.
      it = now_ms - it->second.expiry_ms > kSigninCodeLifetimeMs ? sessions_.erase(it)
                                                                 : std::next(it);
    }
  }
  TellEnded(ended);
}

std::string SessionStore::SessionName(const std::string& token) {
  return "session:" + Digest(token).substr(0, 12);
}

// Returns whether the token had an entry, even one already marked ended; only a session not yet
// marked is reported.
bool SessionStore::End(const std::string& token) {
  const std::string digest = Digest(token);
  bool ended = false;
  {
    qiro::MutexLock lock(&mu_);
    const auto it = sessions_.find(digest);
    if (it == sessions_.end()) return false;
    ended = !it->second.ended;
    sessions_.erase(it);
  }
  if (ended) TellEnded({"session:" + digest.substr(0, 12)});
  return true;
}

// Ends the sessions opened by a code along with the key that vouched for them, whereas codes
// minted with the old key stop working because their MAC no longer matches.
void SessionStore::SetKey(std::string key) {
  std::vector<std::string> ended;
  {
    qiro::MutexLock lock(&mu_);
    key_ = std::move(key);
    // Sessions of a password sign-in (a user's) owe nothing to the key.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (!it->second.user.empty()) {
        ++it;
        continue;
      }
      if (!it->second.ended) ended.push_back("session:" + it->first.substr(0, 12));
      it = sessions_.erase(it);
    }
  }
  TellEnded(ended);
}

// Counts expired sessions that are still kept too, so it can exceed the length of List.
size_t SessionStore::SessionCount() const {
  qiro::MutexLock lock(&mu_);
  return sessions_.size();
}

}  // namespace host
