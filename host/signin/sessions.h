// Sign-in for the page: one-time sign-in codes and the session tokens they
// are exchanged for.
//
// A sign-in code is self-contained: a random nonce and an expiry time,
// authenticated with an HMAC keyed by the token file's token. Any process
// that can read the token file (`qiro-webapi signin`) can mint one without
// talking to the server, and the server, holding the same key, checks it and
// remembers the nonces it has taken until they expire, so that each code
// signs in once. With a file for them, the taken nonces are written there
// before a code's session is handed out and read back at start, so that a
// code signs in once across restarts too (a code is good for ten minutes
// whenever it was minted; binding it to one server's start would break the
// address a `signin` printed just before a restart). A session token is
// random, lives for a sliding lifetime that each use renews, and ends on
// sign-out. Whoever holds something open for a session (an event stream)
// learns of its end through OnEnd.
//
// SessionStore is safe to call from several threads at once; it holds no
// pointers into its callers. Times are milliseconds since the epoch, given
// by the caller, so that a test can move the clock.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "mutex.h"
#include "thread_annotations.h"

namespace host {

constexpr int64_t kSigninCodeLifetimeMs = 10 * 60 * 1000;
constexpr int64_t kSessionLifetimeMs = 12 * 60 * 60 * 1000;
// Codes taken and not yet expired; a code beyond this is refused until one
// expires, so that a flood of codes cannot grow the store.
constexpr size_t kMaxTakenCodes = 64;
// Live sessions; a new one beyond this ends the one unused for longest.
constexpr size_t kMaxSessions = 1024;

// The hint that every refusal of a code or session carries.
extern const char kSigninHint[];

// Mints a sign-in code valid from `now_ms` for kSigninCodeLifetimeMs (or
// `lifetime_ms`), keyed by `key`. False when the kernel's random source
// fails or the key is empty.
bool MintSigninCode(const std::string& key, int64_t now_ms, std::string* code,
                    int64_t lifetime_ms = kSigninCodeLifetimeMs);

enum class CodeResult { kAccepted, kInvalid, kExpired, kUsed, kTooMany, kNoRandom, kNotRecorded };

// What the store knows of one session, for the request it authenticates and
// for the administrators' list. `user` is the Unix account of a password
// sign-in, "" for a sign-in code's session.
struct SessionInfo {
  std::string name;  // SessionName: "session:" and a short digest
  std::string user;
  std::string role;  // "admin" or "viewer"
  std::string client;
  int64_t started_ms = 0;
  int64_t last_used_ms = 0;
};
enum class SessionResult { kValid, kExpired, kUnknown };

// The detail text of a refusal, naming the cause and the hint.
std::string CodeRefusalText(CodeResult result);
std::string SessionRefusalText(SessionResult result);

class SessionStore {
 public:
  // With `used_codes_file` ("" for none) the taken codes persist there; it
  // is read now (a missing file is none taken; an unreadable one is
  // reported on standard error and every code it may have held stays
  // refused until their lifetime has passed).
  explicit SessionStore(std::string key, int64_t session_lifetime_ms = kSessionLifetimeMs,
                        std::string used_codes_file = "", int64_t now_ms = 0);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // `on_end` is called with the SessionName of each session that ends by
  // sign-out, by expiry (found by Check or ExpireSessions) or by being
  // pushed out by newer ones; outside the store's lock, on the caller's
  // thread. Set it before the store is shared.
  void OnEnd(std::function<void(const std::string&)> on_end) { on_end_ = std::move(on_end); }

  // Ends every session whose lifetime has passed by `now_ms` (each told to
  // OnEnd once; a later Check still says "expired").
  void ExpireSessions(int64_t now_ms);

  // Takes a sign-in code: kAccepted with a fresh session token in `*token`,
  // or the reason it is refused (the code then signs nobody in).
  CodeResult Exchange(const std::string& code, int64_t now_ms, std::string* token,
                      const std::string& client = "");

  // Opens a session for `user` (a password sign-in) with `role` ("admin" or
  // "viewer"); false when the kernel's random source fails.
  bool Open(const std::string& user, const std::string& role, const std::string& client,
            int64_t now_ms, std::string* token);

  // Checks a session token and, when valid, renews it; `*expires_in_ms` is
  // then its remaining lifetime. An expired token is forgotten after it has
  // been reported once.
  SessionResult Check(const std::string& token, int64_t now_ms, int64_t* expires_in_ms,
                      SessionInfo* info = nullptr);

  // Every live session, the one used last first.
  std::vector<SessionInfo> List() const;
  // Ends the session named `name` (SessionName); false when there is none.
  bool EndByName(const std::string& name);
  // Changes the role of the session named `name`; false when there is none.
  bool SetRole(const std::string& name, const std::string& role);

  // A name for the session of `token` in logs: a short digest, never the
  // token.
  static std::string SessionName(const std::string& token);

  int64_t session_lifetime_ms() const { return session_lifetime_ms_; }

  // Ends a session; false when the token names no session.
  bool End(const std::string& token);

  size_t SessionCount() const;

  // Codes are checked with `key` from now on (the token file's new token),
  // and every session from a code ends (each told to OnEnd): they came from
  // codes of the old key, which may be why it was replaced. Sessions of a
  // password sign-in stay.
  void SetKey(std::string key);

 private:
  struct Session {
    int64_t expiry_ms;
    bool ended;  // told to OnEnd as expired, kept to say so once
    std::string user;
    std::string role = "admin";
    std::string client;
    int64_t started_ms = 0;
    int64_t last_used_ms = 0;
  };
  // Adds a session under `digest`, pushing out the one unused for longest
  // past kMaxSessions (its name goes to `ended`).
  void Insert(const std::string& digest, Session session, std::vector<std::string>* ended)
      REQUIRES(mu_);
  // Drops taken codes whose expiry has passed.
  void ForgetExpiredCodes(int64_t now_ms) REQUIRES(mu_);
  // Writes taken_ to the file; false when it cannot (reported on stderr).
  bool SaveTakenCodes() REQUIRES(mu_);
  void LoadTakenCodes(int64_t now_ms) REQUIRES(mu_);
  void TellEnded(const std::vector<std::string>& names) const;

  std::string key_ GUARDED_BY(mu_);
  const int64_t session_lifetime_ms_;
  const std::string used_codes_file_;
  std::function<void(const std::string&)> on_end_;
  mutable qiro::Mutex mu_;
  // Nonce (hex) of each taken code → the code's expiry.
  std::map<std::string, int64_t> taken_ GUARDED_BY(mu_);
  // SHA-256 (hex) of each session token → its session. Keyed by digest, so
  // that the lookup's timing tells nothing about the token itself.
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(mu_);
};

}  // namespace host
