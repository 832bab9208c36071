// Which /webapi requests are answered on the long-call threads: those that
// hold a call of a method that changes state, in any of the request's forms;
// no other (a read, a GET, a body that is not a call) takes that way.
#include <gtest/gtest.h>

#include <string>

#include "call_pipeline.h"
#include "routes.h"
#include "test_support.h"

namespace {

// The fixture loads the module under test, since whether a method changes state is asked of a
// pipeline built over the loaded modules.
class LongCallRoutesTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    // A fatal failure in SetUp keeps gtest from running the test body, so the table is never
    // judged against a module set that failed to load.
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
  }
  host::ModuleSet modules_;
};

TEST_F(LongCallRoutesTest, OnlyRequestsHoldingACallThatChangesStateWaitLong) {
  // The service list is empty, yet rows with this call expect true: the method decides, not how
  // much work its params ask for.
  const std::string control =
      R"({"api":"QIRO.Core.Service","version":1,"method":"control","params":{"service":[]}})";
  const std::string get = R"({"api":"QIRO.Core.Service","version":1,"method":"get"})";
  const std::string set =
      R"({"api":"QIRO.Core.Service.Conf","version":"1","method":"set","params":{}})";
  // The query and body own their text because the batch rows are joined at run time; a pointer
  // into such a temporary would dangle.
  struct Case {
    const char* what;
    const char* verb;
    const char* type;
    std::string query, body;
    bool long_call;
  };
  const Case kCases[] = {
      {"a listing by GET", "GET", "", "api=QIRO.Core.Service&version=1&method=get", "", false},
      {"a control by GET (answered 405)", "GET", "",
       "api=QIRO.Core.Service&version=1&method=control", "", false},
      {"a control in a form", "POST", "application/x-www-form-urlencoded", "",
       "api=QIRO.Core.Service&version=1&method=control&service=[]", true},
      {"a control in the query of a POST", "POST", "",
       "api=QIRO.Core.Service&version=1&method=control", "", true},
      {"a listing in a form", "POST", "application/x-www-form-urlencoded", "",
       "api=QIRO.Core.Service&version=1&method=get", false},
      {"a control as JSON", "POST", "application/json", "", control, true},
      {"a set as JSON, its version a string", "POST", "application/json; charset=utf-8", "", set,
       true},
      {"a listing as JSON", "POST", "application/json", "", get, false},
      {"a control whose name is spelled with an escape", "POST", "application/json", "",
       R"({"api":"QIRO.Core.Service","version":1,"method":"\u0063ontrol"})", true},
      {"a listing that names a control only in a value", "POST", "application/json", "",
       R"({"api":"QIRO.Core.Service","version":1,"method":"get","params":{"x":"control"}})",
       false},
      {"a batch with a control last", "POST", "application/json", "",
       "[" + get + "," + control + "]", true},
      {"a batch of listings", "POST", "application/json", "", "[" + get + "," + get + "]", false},
      {"a body that is not JSON", "POST", "application/json", "", "{\"api\":", false},
      {"a method no module serves", "POST", "application/json", "",
       R"({"api":"QIRO.Core.Service","version":1,"method":"nothing"})", false},
  };
  const host::CallPipeline pipeline(modules_);
  for (const Case& c : kCases) {
    // A new request for each row keeps one row's headers out of the next.
    host::HttpRequest req;
    req.method = c.verb;
    req.path = "/webapi";
    req.query = c.query;
    req.body = c.body;
    // An empty type sends no content-type header at all, rather than one with an empty value.
    if (c.type[0] != '\0') req.headers.emplace_back("content-type", c.type);
    EXPECT_EQ(host::HoldsLongCall(pipeline, req), c.long_call) << c.what;
  }
}

}  // namespace
