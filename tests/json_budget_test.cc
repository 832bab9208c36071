// A request's JSON is charged on its text before any tree is built: bodies
// whose values would take the server tens of MiB (an ignored pad, objects of
// empty objects, arrays of empty arrays) are refused with the bound named,
// and the server's peak memory does not grow by their parse; a normal call
// is answered as before.
#include "json_budget.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "module_loader.h"
#include "session_routes.h"
#include "test_support.h"
#include "web_request.h"

namespace {

// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Resets the peak resident size to the current one; false where the kernel
// does not allow it.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::string Repeated(const std::string& piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

const char kCall[] = R"("api":"QIRO.Core.Service.Conf","version":1,"method":"get")";

class JsonBudgetTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
  }
  host::WebAnswer Answer(const std::string& body) {
    host::Origin viewer;
    viewer.checked = true;
    viewer.role = host::Role::kViewer;
    return host::AnswerJsonBody(host::CallPipeline(modules_), body, "", viewer);
  }
  host::ModuleSet modules_;
};

TEST_F(JsonBudgetTest, CostlyBodiesAreRefusedBeforeTheyAreParsed) {
  const size_t kMiB = 1 << 20;
  std::string pad = std::string("{") + kCall + R"(,"pad":[)" + Repeated("0,", kMiB) + "0]}";
  std::string objects = "{" + std::string(kCall);
  for (int i = 0; objects.size() < kMiB; ++i) objects += ",\"m" + std::to_string(i) + "\":{}";
  objects += "}";
  std::string nested_objects = std::string("{") + kCall + R"(,"pad":[)" +
                               Repeated(R"({"a":{},"b":{},"c":{}},)", kMiB) + "{}]}";
  std::string arrays = "[" + Repeated("[],", kMiB) + "[]]";
  std::string deep = std::string("{") + kCall + R"(,"pad":)" + std::string(100, '[') +
                     std::string(100, ']') + "}";
  struct Case {
    const char* what;
    const std::string& body;
    const char* bound;  // in the 413's detail
  };
  const Case kCases[] = {
      {"an ignored 1 MiB pad array", pad, "more than 8 MiB once parsed"},
      {"an object of empty objects", objects, "more than 1024 members"},
      {"objects of empty objects in an array", nested_objects, "more than 8 MiB once parsed"},
      {"an array of empty arrays", arrays, "more than 8 MiB once parsed"},
      {"a pad nested 100 deep", deep, "deeper than 64 levels"},
  };
  for (const Case& c : kCases) {
    const bool measured = ResetPeak();
    const long before = StatusKb("VmRSS");
    const host::WebAnswer answer = Answer(c.body);
    EXPECT_EQ(answer.http_status, 413) << c.what;
    const std::string detail = answer.body["error"]["detail"].asString();
    EXPECT_NE(detail.find(c.bound), std::string::npos) << c.what << ": " << detail;
    // Parsed, the pad alone would be over 50 MiB of values; charged, the
    // request holds no more than its text and a copy or two.
    if (measured) {
      EXPECT_LT(StatusKb("VmHWM") - before, 8 * 1024) << c.what;
    }
  }
}

TEST_F(JsonBudgetTest, CallsWithinTheBudgetAreAnsweredAsBefore) {
  // The same call, alone, in a batch and with a small ignored member.
  const host::WebAnswer plain = Answer(std::string("{") + kCall + "}");
  ASSERT_EQ(plain.http_status, 200) << plain.text;
  EXPECT_TRUE(plain.body["success"].asBool());
  EXPECT_EQ(Answer(std::string("{") + kCall + R"(,"pad":[0,0,0]})").text, plain.text);
  EXPECT_EQ(Answer(std::string("[{") + kCall + "}]").text, "[" + plain.text + "]");
  // A listing of 1,024 ids is well within it.
  std::string ids = "[";
  for (int i = 0; i < 1024; ++i) ids += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  ids += "]";
  host::JsonBudget budget;
  std::string detail;
  EXPECT_TRUE(budget.Charge(R"({"api":"QIRO.Core.Service","version":1,"method":"get",)"
                            R"("params":{"id":)" + ids + "}}",
                            &detail))
      << detail;
}

TEST(JsonBudget, OneBudgetCoversEveryTextOfARequest) {
  // A form's values are charged to one budget: many values just under the
  // bound each are refused together.
  const std::string value = "[" + Repeated("0,", 70000) + "0]";  // 35,001 values, 3.2 MiB
  std::vector<std::pair<std::string, std::string>> fields = {
      {"api", "QIRO.Core.Service.Conf"}, {"version", "1"}, {"method", "get"}};
  host::JsonBudget alone;
  std::string detail;
  ASSERT_TRUE(alone.Charge(value, &detail)) << detail;
  for (int i = 0; i < 3; ++i) fields.emplace_back("p" + std::to_string(i), value);
  host::ApiCall call;
  Json::Value error;
  EXPECT_FALSE(host::DecodeFields(fields, &call, &error));
  EXPECT_EQ(error["error"]["code"].asInt(), 413);
  // Text that is not JSON is charged for what a parser could make of it,
  // and left to the parser to refuse.
  host::JsonBudget broken;
  EXPECT_TRUE(broken.Charge("{\"a\":[1,2,\"x\\", &detail));
  EXPECT_TRUE(broken.Charge("]]]", &detail));
  EXPECT_GT(broken.cost(), 0u);
}

// Before anyone signs in: a sign-in body past the budget is not parsed.
TEST(JsonBudget, ASignInBodyPastTheBudgetIsNotParsed) {
  host::RouteTable table;
  host::AddSessionRoutes(std::make_shared<host::SessionStore>("0123456789abcdef0123456789abcdef"),
                         [](const std::string&) {}, &table);
  const host::Route* signin = nullptr;
  for (const host::Route& route : table.routes) {
    if (route.path == "/webapi/session" && route.handler) signin = &route;
  }
  ASSERT_NE(signin, nullptr);
  host::HttpRequest req;
  req.method = "POST";
  req.path = "/webapi/session";
  req.client = "127.0.0.1";
  req.body = R"({"code":"x","pad":[)" + Repeated("0,", 1 << 20) + "0]}";
  const bool measured = ResetPeak();
  const long before = StatusKb("VmRSS");
  EXPECT_EQ(host::RunHandler(*signin, req).status, 400);
  if (measured) {
    EXPECT_LT(StatusKb("VmHWM") - before, 8 * 1024);
  }
}

}  // namespace
