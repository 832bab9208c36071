// The kept answers: bounded in entries and bytes whatever the requests, a
// stale one forgotten at its first check, and nothing kept for a request
// whose reads cannot be checked.
#include <gtest/gtest.h>

#include <string>

#include "answer_memo.h"
#include "qiro_request.h"
#include "qlib_service.h"
#include "test_support.h"

namespace {

class AnswerMemoTest : public testing_support::RootTest {
 protected:
  // Keeps `body` for `key` as the server does: inside the request that read
  // what the answer is made from (here one service's status).
  static void KeepAfterRead(host::AnswerMemo* memo, const std::string& key,
                            const std::string& body) {
    const QiroRequestScope scope("");
    int status = 0;
    ASSERT_EQ(QLIBServiceStatusGet("samba", &status), 0);
    host::KeptAnswer answer;
    answer.body = body;
    memo->Keep(key, std::move(answer));
  }
};

TEST_F(AnswerMemoTest, HoldsAtMostItsBoundsAndTheNewestFirst) {
  host::AnswerMemo memo(64, 64 * 1024);
  for (int i = 0; i < 1000; ++i) KeepAfterRead(&memo, "key" + std::to_string(i), "{}");
  EXPECT_LE(memo.Size(), 64u);
  EXPECT_NE(memo.Find("key999", true), nullptr);
  EXPECT_EQ(memo.Find("key0", true), nullptr);

  // Bytes bound the memo as well as entries: large answers push out others.
  for (int i = 0; i < 100; ++i) {
    KeepAfterRead(&memo, "big" + std::to_string(i), std::string(4000, 'x'));
  }
  int big_kept = 0;
  for (int i = 0; i < 100; ++i) big_kept += memo.Find("big" + std::to_string(i), true) != nullptr;
  EXPECT_GE(big_kept, 1);
  EXPECT_LE(big_kept, 64 * 1024 / 4000);
  KeepAfterRead(&memo, "huge", std::string(1 << 20, 'x'));
  EXPECT_EQ(memo.Find("huge", true), nullptr) << "an answer over a shard's bytes is not kept";
  KeepAfterRead(&memo, std::string(host::AnswerMemo::kMaxKey + 1, 'k'), "{}");
  EXPECT_EQ(memo.Find(std::string(host::AnswerMemo::kMaxKey + 1, 'k'), true), nullptr);
}

TEST_F(AnswerMemoTest, AStaleAnswerIsForgottenAndAnUncheckableOneNeverKept) {
  host::AnswerMemo memo;
  KeepAfterRead(&memo, "status", "{\"a\":1}");
  const auto kept = memo.Find("status", true);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->body, "{\"a\":1}");
  EXPECT_EQ(memo.Reused(), 1);
  Write("var/services/samba.state", "status=\"2\"\n");
  EXPECT_EQ(memo.Find("status", true), nullptr);
  EXPECT_EQ(memo.Size(), 0u);

  {
    const QiroRequestScope scope("");
    int status = 0;
    EXPECT_NE(QLIBServiceStatusGet("nosuchservice", &status), 0);
    memo.Keep("failed", host::KeptAnswer());
  }
  EXPECT_EQ(memo.Size(), 0u);
  memo.Keep("outside a request", host::KeptAnswer());
  EXPECT_EQ(memo.Size(), 0u);
}

}  // namespace
