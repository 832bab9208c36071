// A batch's budget is the sum of its calls' work: each call runs while the
// work of the calls before it and its own stays within kMaxRequestWork,
// and every call past that answers 413 without running. The cases are
// chosen so that the sum decides where no single call's cost would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_pipeline.h"
#include "test_support.h"
#include "web_request.h"

namespace {

class BatchBudgetTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
  }
  // A listing whose one list parameter makes its work `cost`.
  static std::string Call(size_t cost) {
    std::string ids;
    for (size_t i = 0; i < cost; ++i) ids += std::string(i == 0 ? "" : ",") + "\"ftpd\"";
    return R"({"api":"QIRO.Core.Service","version":1,"method":"get","params":{"service_id":[)" +
           ids + "]}}";
  }
  host::ModuleSet modules_;
};

TEST_F(BatchBudgetTest, TheSumOfTheCallsWorkDecidesWhichRun) {
  struct Case {
    std::vector<size_t> costs;
    std::vector<bool> run;
  };
  // One list's length counts up to 1,025 (the module refuses longer ones).
  const Case kCases[] = {
      {{1000, 1000, 1000, 1000, 1000}, {true, true, true, true, false}},
      {{1024, 1024, 1024, 1024, 1}, {true, true, true, true, false}},
      {{1025, 1025, 1025, 1025, 1}, {true, true, true, false, false}},
      {{1025, 1025, 1025, 1021}, {true, true, true, true}},
      {{1, 1025}, {true, true}},
  };
  host::Origin origin;
  for (const Case& c : kCases) {
    std::string body = "[";
    for (size_t i = 0; i < c.costs.size(); ++i) body += (i == 0 ? "" : ",") + Call(c.costs[i]);
    body += "]";
    const host::WebAnswer answer =
        host::AnswerJsonBody(host::CallPipeline(modules_), body, "", origin);
    const Json::Value batch = testing_support::ParseJson(answer.text);
    ASSERT_TRUE(batch.isArray());
    ASSERT_EQ(batch.size(), c.costs.size());
    for (size_t i = 0; i < c.costs.size(); ++i) {
      const bool refused = !batch[static_cast<int>(i)]["success"].asBool() &&
                           batch[static_cast<int>(i)]["error"]["code"].asInt() == 413;
      EXPECT_EQ(!refused, c.run[i]) << "call " << i << " of a batch costing " << c.costs[0]
                                    << ", " << c.costs[1] << ", ...";
    }
  }
}

}  // namespace
