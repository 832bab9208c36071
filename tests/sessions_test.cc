// The sign-in code and session store, with the clock moved by hand.
#include "sessions.h"
#include "token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::CodeResult;
using host::SessionResult;
using host::SessionStore;

// Mint and the stores share this key, so a code is accepted unless a test passes another key, as
// the "another key" case does.
const std::string kKey = "0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1798000000000;  // some time in 2026

// Two calls with the same arguments must give different codes: StaysBounded exchanges many codes
// minted at kNow, and a repeated one would come back as kUsed. A failed mint is recorded but does
// not stop the test.
std::string Mint(int64_t now_ms, const std::string& key = kKey,
                 int64_t lifetime_ms = host::kSigninCodeLifetimeMs) {
  std::string code;
  EXPECT_TRUE(host::MintSigninCode(key, now_ms, &code, lifetime_ms));
  return code;
}

// Eight bytes are compared at a step: a difference in any byte, in the
// steps or in the tail, and any other length is a mismatch.
TEST(TokenMatchesTest, OnlyTheSameBytesMatch) {
  const std::string token = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";  // 43 bytes
  EXPECT_TRUE(host::TokenMatches(token, token));
  EXPECT_TRUE(host::TokenMatches("", ""));
  for (size_t at = 0; at < token.size(); ++at) {
    std::string other = token;
    // Flipping one bit guarantees a different byte at this place, such as 'a' to 'A'. With 43
    // bytes, places 0 to 39 fall in the five eight-byte steps and 40 to 42 in the tail.
    other[at] = static_cast<char>(other[at] ^ 0x20);
    EXPECT_FALSE(host::TokenMatches(token, other)) << at;
  }
  // All shared bytes are equal here and in the next check, so only the lengths, 42 and 44 against
  // 43, can tell them apart.
  EXPECT_FALSE(host::TokenMatches(token, token.substr(0, 42)));
  EXPECT_FALSE(host::TokenMatches(token, token + "H"));
  EXPECT_FALSE(host::TokenMatches(token, ""));
  EXPECT_FALSE(host::TokenMatches("", token));
}

TEST(SessionStoreTest, CodeSignsInOnceAndTheSessionIsValid) {
  SessionStore store(kKey);
  const std::string code = Mint(kNow);
  std::string token;
  ASSERT_EQ(store.Exchange(code, kNow + 1000, &token), CodeResult::kAccepted);
  EXPECT_EQ(token.size(), 64u);
  int64_t expires_in = 0;
  EXPECT_EQ(store.Check(token, kNow + 2000, &expires_in), SessionResult::kValid);
  // The full lifetime is left although the session is already 1000 ms old, because a successful
  // check renews it.
  EXPECT_EQ(expires_in, host::kSessionLifetimeMs);

  std::string again;
  EXPECT_EQ(store.Exchange(code, kNow + 3000, &again), CodeResult::kUsed);
  EXPECT_EQ(again, "");
  EXPECT_NE(host::CodeRefusalText(CodeResult::kUsed).find("already used; run `qiro-webapi signin"),
            std::string::npos);
  // A second code is a second session.
  ASSERT_EQ(store.Exchange(Mint(kNow), kNow + 4000, &again), CodeResult::kAccepted);
  EXPECT_NE(again, token);
  EXPECT_EQ(store.SessionCount(), 2u);
}

TEST(SessionStoreTest, RefusesCodesThatAreNotGoodHere) {
  std::string tampered = Mint(kNow);
  // The replacement is still a hex digit, so the code keeps its form and has to be refused for its
  // changed content.
  tampered[40] = tampered[40] == '0' ? '1' : '0';  // inside the expiry field
  const std::string good = Mint(kNow);
  // The expired case ends 1 ms before kNow, while the longer-lived one has the right key and is
  // still refused, as its expiry lies further ahead than the sign-in lifetime allows.
  struct Case {
    const char* what;
    std::string code;
    CodeResult result;
  } const kCases[] = {
      {"empty", "", CodeResult::kInvalid},
      {"not hex", std::string(80, 'z'), CodeResult::kInvalid},
      {"upper-case hex", good.substr(0, 2) + "A" + good.substr(3), CodeResult::kInvalid},
      {"short", good.substr(0, 78), CodeResult::kInvalid},
      {"another key", Mint(kNow, "another-key-0000000000000000"), CodeResult::kInvalid},
      {"tampered expiry", tampered, CodeResult::kInvalid},
      {"longer life than minted here", Mint(kNow, kKey, 24 * 3600 * 1000LL), CodeResult::kInvalid},
      {"expired", Mint(kNow - host::kSigninCodeLifetimeMs - 1), CodeResult::kExpired},
  };
  SessionStore store(kKey);
  for (const Case& c : kCases) {
    // A fresh string for each case, so a token written on a refusal cannot go unnoticed.
    std::string token;
    EXPECT_EQ(store.Exchange(c.code, kNow, &token), c.result) << c.what;
    EXPECT_EQ(token, "") << c.what;
  }
  EXPECT_EQ(store.SessionCount(), 0u);
  EXPECT_NE(host::CodeRefusalText(CodeResult::kExpired).find("expired; run `qiro-webapi signin"),
            std::string::npos);
}

TEST(SessionStoreTest, SessionExpirySlidesWhileUsedAndEnds) {
  // With a 1000 ms lifetime, the check at 900 moves the end to 1900 and the one at 1800 moves it
  // to 2800.
  SessionStore store(kKey, 1000);
  std::string token;
  ASSERT_EQ(store.Exchange(Mint(kNow), kNow, &token), CodeResult::kAccepted);
  int64_t expires_in = 0;
  EXPECT_EQ(store.Check(token, kNow + 900, &expires_in), SessionResult::kValid);
  EXPECT_EQ(store.Check(token, kNow + 1800, &expires_in), SessionResult::kValid);  // renewed
  // The end itself is already too late: at exactly 2800 the session has expired.
  EXPECT_EQ(store.Check(token, kNow + 2800, &expires_in), SessionResult::kExpired);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(host::SessionRefusalText(SessionResult::kExpired).rfind("session expired; run", 0), 0u);
  // Reporting the expiry also dropped the session, so the same token is now unknown.
  EXPECT_EQ(store.Check(token, kNow + 2900, &expires_in), SessionResult::kUnknown);

  ASSERT_EQ(store.Exchange(Mint(kNow), kNow, &token), CodeResult::kAccepted);
  EXPECT_TRUE(store.End(token));
  EXPECT_EQ(store.Check(token, kNow + 1, &expires_in), SessionResult::kUnknown);
  // A session can be ended once; a second call finds nothing and returns false.
  EXPECT_FALSE(store.End(token));
  EXPECT_EQ(store.Check("", kNow, &expires_in), SessionResult::kUnknown);
}

TEST(SessionStoreTest, StaysBounded) {
  SessionStore store(kKey);
  std::string token;
  // Every code is taken at the same instant, so none expires and the next good code meets a full
  // list.
  for (size_t i = 0; i < host::kMaxTakenCodes; ++i) {
    ASSERT_EQ(store.Exchange(Mint(kNow), kNow, &token), CodeResult::kAccepted) << i;
  }
  EXPECT_EQ(store.Exchange(Mint(kNow), kNow, &token), CodeResult::kTooMany);
  // Once the taken codes have expired, there is room again.
  const int64_t later = kNow + host::kSigninCodeLifetimeMs;
  EXPECT_EQ(store.Exchange(Mint(later), later, &token), CodeResult::kAccepted);

  // Past the session limit, the session unused for longest ends.
  SessionStore sessions(kKey);
  std::string first;
  ASSERT_EQ(sessions.Exchange(Mint(kNow), kNow, &first), CodeResult::kAccepted);
  // With the first session this makes one more than kMaxSessions, and the one-second steps leave
  // the first as the longest unused.
  for (size_t i = 1; i <= host::kMaxSessions; ++i) {
    const int64_t now = kNow + static_cast<int64_t>(i) * 1000;
    // Codes expire as they go, so the taken-code limit never bites here.
    const int64_t short_life = 500;
    ASSERT_EQ(sessions.Exchange(Mint(now, kKey, short_life), now, &token), CodeResult::kAccepted);
  }
  EXPECT_EQ(sessions.SessionCount(), host::kMaxSessions);
  int64_t expires_in = 0;
  // kUnknown rather than kExpired shows that the first session was removed to make room and did
  // not run out of time.
  EXPECT_EQ(sessions.Check(first, kNow + 2000000, &expires_in), SessionResult::kUnknown);
  EXPECT_EQ(sessions.Check(token, kNow + 2000000, &expires_in), SessionResult::kValid);
}

}  // namespace
