// Roles and verbs: which (role, method, verb) may run, declared by the
// module's read-only table and enforced before dispatch.
#include "roles.h"

#include <gtest/gtest.h>

#include <set>

#include "test_support.h"
#include "web_request.h"

namespace {

// Fixture for the tests that need the real module: modules_ holds what QIRO_MODULE_PATH declares,
// so the expectations below are checked against its actual tables.
class RolesTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so the tests can use modules_
    // without checking that it loaded.
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
  }
  host::ModuleSet modules_;
};

TEST_F(RolesTest, TheModuleDeclaresItsReadMethods) {
  // Compared as a vector, so the order of Rows() counts too. A newly added method that changes
  // state fails here until it is listed.
  std::vector<std::string> changing;
  for (const host::MethodRow& row : modules_.Rows()) {
    if (row.changes_state) changing.push_back(row.api + " " + row.method);
  }
  EXPECT_EQ(changing, (std::vector<std::string>{"QIRO.Core.Service control",
                                                "QIRO.Core.Service.Conf set"}));
}

// Calls AnswerFields directly with a hand-filled origin, so no server or token takes part. The
// verb is judged before the role: a viewer's GET of control answers 405, and only the viewer's
// POST, the right verb, gets as far as 403.
TEST_F(RolesTest, RoleMethodAndVerbDecideTheStatus) {
  const std::string control = R"([{"service_id":"ftpd","action":"start"}])";
  struct Case {
    host::Role role;
    const char* verb;
    const char* method;  // of QIRO.Core.Service, or "set"/"conf-get" of .Conf
    int status;
    // Expected list of permitted verbs; it is empty unless the status is 405.
    const char* allow;
  };
  using host::Role;
  const Case kCases[] = {
      {Role::kAdmin, "GET", "get", 200, ""},
      {Role::kAdmin, "POST", "get", 200, ""},
      {Role::kAdmin, "HEAD", "get", 405, "GET, POST"},
      {Role::kViewer, "GET", "get", 200, ""},
      {Role::kViewer, "POST", "conf-get", 200, ""},
      {Role::kAdmin, "GET", "control", 405, "POST"},
      {Role::kAdmin, "HEAD", "control", 405, "POST"},
      {Role::kAdmin, "PUT", "control", 405, "POST"},
      {Role::kAdmin, "POST", "control", 200, ""},
      {Role::kViewer, "POST", "control", 403, ""},
      {Role::kViewer, "GET", "control", 405, "POST"},
      {Role::kViewer, "POST", "set", 403, ""},
      {Role::kAdmin, "GET", "set", 405, "POST"},
      {Role::kAdmin, "POST", "set", 200, ""},
  };
  for (const Case& c : kCases) {
    const std::string method = c.method;
    std::vector<std::pair<std::string, std::string>> fields;
    // "conf-get" is only a label of this table: it is sent as method "get" of the .Conf API, which
    // keeps it apart from the "get" of QIRO.Core.Service.
    if (method == "set" || method == "conf-get") {
      fields = {{"api", "QIRO.Core.Service.Conf"}, {"version", "1"},
                {"method", method == "set" ? "set" : "get"}};
      // Viewer and admin rows send the same parameters, so a 403 beside a 200 for the same POST
      // comes from the role alone.
      if (method == "set") fields.emplace_back("service_fw_target_interface", "all");
    } else {
      fields = {{"api", "QIRO.Core.Service"}, {"version", "1"}, {"method", method}};
      if (method == "control") fields.emplace_back("service", control);
    }
    host::Origin origin;
    origin.checked = true;
    origin.role = c.role;
    origin.verb = c.verb;
    const host::WebAnswer answer =
        host::AnswerFields(host::CallPipeline(modules_), fields, "", origin);
    const std::string what = std::string(host::RoleName(c.role)) + " " + c.verb + " " + method;
    EXPECT_EQ(answer.http_status, c.status) << what;
    EXPECT_EQ(answer.allow, c.allow) << what;
    // A refusal repeats its HTTP status as the error code in the body, with a text in detail.
    if (c.status != 200) {
      EXPECT_EQ(answer.body["error"]["code"].asInt(), c.status) << what;
      EXPECT_TRUE(answer.body["error"]["detail"].isString()) << what;
    }
  }
}

// The batch itself answers 200 and the refusal stands only in its own element. The second call
// reads ftpd after the refused start, so a false "enable" shows that the start never took effect.
TEST_F(RolesTest, AViewerIsRefusedPerCallInABatchAndNothingChanges) {
  host::Origin viewer;
  viewer.checked = true;
  viewer.role = host::Role::kViewer;
  const host::WebAnswer answer = host::AnswerJsonBody(host::CallPipeline(modules_), R"([
      {"api":"QIRO.Core.Service","version":1,"method":"control",
       "params":{"service":[{"service_id":"ftpd","action":"start"}]}},
      {"api":"QIRO.Core.Service","version":1,"method":"get","params":{"service_id":"ftpd"}}])",
                                                      "", viewer);
  EXPECT_EQ(answer.http_status, 200);
  const Json::Value batch = testing_support::ParseJson(answer.text);
  ASSERT_TRUE(batch.isArray());
  EXPECT_EQ(batch[0]["error"]["code"].asInt(), 403);
  EXPECT_FALSE(batch[1]["data"]["service"][0]["enable"].asBool());
}

// Covers both ends: without a read-only table each method counts as changing state, the stricter
// default, and a table naming a method that is not served makes the whole load fail.
TEST(ModuleLoaderRolesTest, ReadOnlyTablesAreCheckedOnLoad) {
  {
    // A module that declares nothing: every method changes state.
    host::ModuleSet modules;
    std::string error;
    ASSERT_TRUE(modules.Load({QIRO_BINARY_DIR "/tests/libtest_module_misbehave.so"}, &error))
        << error;
    for (const host::MethodRow& row : modules.Rows()) EXPECT_TRUE(row.changes_state) << row.method;
  }
  host::ModuleSet modules;
  std::string error;
  const std::string path = QIRO_BINARY_DIR "/tests/libtest_module_badreadonly.so";
  EXPECT_FALSE(modules.Load({path}, &error));
  // The message names API, version and method in that order: "Test.ReadOnly", 1 and "nothing".
  EXPECT_EQ(error, path + ": read-only table names Test.ReadOnly 1 nothing, which its method "
                          "table does not serve");
}

// A malformed row fails the load, and the exact comparison also pins the row number reported.
TEST(ModuleLoaderRolesTest, WorkTablesAreCheckedOnLoad) {
  host::ModuleSet modules;
  std::string error;
  const std::string path = QIRO_BINARY_DIR "/tests/libtest_module_badwork.so";
  EXPECT_FALSE(modules.Load({path}, &error));
  EXPECT_EQ(error, path + ": malformed work table at row 1");
}

// Plain reads are a narrower group than read-only methods: "get" of QIRO.Core.Service changes no
// state, yet is not among them.
TEST(ModuleLoaderRolesTest, PlainReadTablesNameOnlyReadOnlyMethods) {
  {
    host::ModuleSet modules;
    std::string error;
    ASSERT_TRUE(modules.Load({QIRO_MODULE_PATH}, &error)) << error;
    // A set, so unlike the list of changing methods this check does not depend on row order.
    std::set<std::string> plain;
    for (const host::MethodRow& row : modules.Rows()) {
      if (row.plain_read) plain.insert(row.api + " " + row.method);
    }
    EXPECT_EQ(plain, (std::set<std::string>{"QIRO.Core.Service.PortInfo load",
                                            "QIRO.Core.Service.Conf get"}));
  }
  host::ModuleSet modules;
  std::string error;
  const std::string path = QIRO_BINARY_DIR "/tests/libtest_module_badplainread.so";
  EXPECT_FALSE(modules.Load({path}, &error));
  // Here "set" is served but not declared read-only, and that contradiction between the two tables
  // is enough to refuse the module.
  EXPECT_EQ(error, path + ": plain-read table names Test.Plain 1 set, which is not read-only");
}

}  // namespace
