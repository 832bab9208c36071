// Request and JSON parameter helpers.
#include <gtest/gtest.h>

#include "qlib_core.h"
#include "serviceman.h"
#include "test_support.h"

namespace {

using testing_support::LogHas;
using testing_support::ParseJson;

// Each test gets a new request, response and handler. The handler keeps pointers to the other two,
// so it must stay declared after them: members are built in order and destroyed in reverse. The
// captured log outlives a single test and is cleared first, so that log checks see only lines from
// the test at hand.
class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ClearLog(); }
  QIRO::APIRequest request_;
  QIRO::APIResponse response_;
  ServiceManHandler handler_{&request_, &response_};
};

TEST_F(ParamsTest, CheckReqParamStoresBadParamForAbsentOrWrongType) {
  struct Case {
    const char* value;  // null: the parameter is absent
    _tag_WEBAPI_SERVICE_JSON_TYPE type;
    bool ok;
  };
  // Covers absence, a match and a mismatch. JSON null is a present value, yet it fails the string
  // check just as a wrong type does.
  const Case kCases[] = {
      {nullptr, WEBAPI_SERVICE_JSON_ARRAY, false}, {"\"x\"", WEBAPI_SERVICE_JSON_ARRAY, false},
      {"[]", WEBAPI_SERVICE_JSON_ARRAY, true},     {"true", WEBAPI_SERVICE_JSON_BOOL, true},
      {"1", WEBAPI_SERVICE_JSON_BOOL, false},      {"\"x\"", WEBAPI_SERVICE_JSON_STRING, true},
      {"null", WEBAPI_SERVICE_JSON_STRING, false},
  };
  for (const Case& c : kCases) {
    // The handler holds on to its error code, so every case needs its own; a 2502 from an earlier
    // row would otherwise show in a later one that expects 2500.
    QIRO::APIRequest request;
    QIRO::APIResponse response;
    if (c.value != nullptr) request.SetParam("p", ParseJson(c.value));
    ServiceManHandler handler(&request, &response);
    EXPECT_EQ(handler.CheckReqParam("p", c.type), c.ok) << (c.value ? c.value : "absent");
    EXPECT_EQ(handler.ErrorCode(), c.ok ? 2500 : 2502) << (c.value ? c.value : "absent");
  }
}

// The parameter is present, so only the type can cause the refusal. The code stays at 2500, the
// value seen when nothing was stored, so a caller must go by the return value.
TEST_F(ParamsTest, CheckReqParamWithAnUnknownTypeFailsWithoutACode) {
  request_.SetParam("p", ParseJson("[]"));
  EXPECT_FALSE(handler_.CheckReqParam("p", static_cast<_tag_WEBAPI_SERVICE_JSON_TYPE>(7)));
  EXPECT_EQ(handler_.ErrorCode(), 2500);
}

TEST_F(ParamsTest, CheckJsonParamNeedsAnObjectMemberOfTheType) {
  const Json::Value object = ParseJson(R"({"s":"x","b":false,"a":[],"n":null})");
  EXPECT_TRUE(handler_.CheckJsonParam(object, "s", WEBAPI_SERVICE_JSON_STRING));
  EXPECT_TRUE(handler_.CheckJsonParam(object, "b", WEBAPI_SERVICE_JSON_BOOL));
  EXPECT_TRUE(handler_.CheckJsonParam(object, "a", WEBAPI_SERVICE_JSON_ARRAY));
  EXPECT_FALSE(handler_.CheckJsonParam(object, "s", WEBAPI_SERVICE_JSON_ARRAY));
  EXPECT_FALSE(handler_.CheckJsonParam(object, "missing", WEBAPI_SERVICE_JSON_STRING));
  // A member that exists but holds null matches none of the three types.
  for (const auto type : {WEBAPI_SERVICE_JSON_STRING, WEBAPI_SERVICE_JSON_BOOL,
                          WEBAPI_SERVICE_JSON_ARRAY}) {
    EXPECT_FALSE(handler_.CheckJsonParam(object, "n", type));
  }
  // Values that are not objects have no members, and asking must not throw.
  for (const char* other : {"[1,2]", "\"s\"", "5", "null"}) {
    EXPECT_FALSE(handler_.CheckJsonParam(ParseJson(other), "s", WEBAPI_SERVICE_JSON_STRING));
  }
  // Unlike CheckReqParam, the failures above store no code, so the caller has to choose the error
  // itself.
  EXPECT_EQ(handler_.ErrorCode(), 2500);
}

TEST_F(ParamsTest, JArrayContainStrIsExactAndSkipsOtherElements) {
  EXPECT_FALSE(handler_.JArrayContainStr("status", Json::Value()));
  EXPECT_TRUE(handler_.JArrayContainStr("status", ParseJson(R"(["port_info","status"])")));
  EXPECT_FALSE(handler_.JArrayContainStr("status", ParseJson(R"(["Status"])")));
  // Numbers, objects, arrays and nulls ahead of the match are passed over and do not end the
  // search.
  EXPECT_TRUE(handler_.JArrayContainStr("status", ParseJson(R"([1,{"a":2},[3],null,"status"])")));
  // A bare string is not treated as a list of one here, though ConvertJArrayToList accepts one.
  EXPECT_FALSE(handler_.JArrayContainStr("status", ParseJson(R"("status")")));
  EXPECT_FALSE(handler_.JArrayContainStr(nullptr, ParseJson(R"(["status"])")));
}

// Copies the strings, so the result stays valid after the list is freed.
std::vector<std::string> Items(QLIBSZLIST* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nCount; ++i) items.push_back(QLIBCSzListGet(list, i));
  return items;
}

TEST_F(ParamsTest, ConvertJArrayToListPushesSortsAndKeepsEarlierItems) {
  struct Case {
    const char* value;
    bool ok;
    std::vector<std::string> items;  // after "zeta" was already in the list
    const char* log;                 // expected log line, or null
  };
  const Case kCases[] = {
      {R"("ftpd")", true, {"ftpd", "zeta"}, nullptr},
      {R"(["samba","ftpd"])", true, {"ftpd", "samba", "zeta"}, nullptr},
      {"[]", true, {"zeta"}, nullptr},
      {R"(["samba",5,null,{"x":1},"Ftpd"])", true, {"Ftpd", "samba", "zeta"}, nullptr},
      {"5", false, {"zeta"}, "serviceman:[0-9]+ Should be array or string"},
      {"{}", false, {"zeta"}, "serviceman:[0-9]+ Should be array or string"},
  };
  for (const Case& c : kCases) {
    // Cleared for each row, so the message logged for "5" cannot satisfy the check for "{}".
    testing_support::ClearLog();
    QLIBSZLIST* list = QLIBCSzListAlloc(1);
    QLIBCSzListPush(&list, "zeta");
    // Push and conversion take the address of the pointer, which lets them replace the list. Read
    // and free it through this variable, not through a copy taken earlier.
    EXPECT_EQ(handler_.ConvertJArrayToList(ParseJson(c.value), &list), c.ok) << c.value;
    EXPECT_EQ(Items(list), c.items) << c.value;
    if (c.log != nullptr) {
      EXPECT_TRUE(LogHas(c.log)) << c.value;
    } else {
      EXPECT_TRUE(testing_support::CapturedLog().empty()) << c.value;
    }
    QLIBCSzListFree(list);
  }
}

// Both kinds of null are refused: a pointer to a null list, and no pointer at all. No list is
// allocated for the caller, so there is nothing to free afterwards.
TEST_F(ParamsTest, ConvertJArrayToListRefusesANullList) {
  QLIBSZLIST* list = nullptr;
  EXPECT_FALSE(handler_.ConvertJArrayToList(ParseJson(R"(["a"])"), &list));
  EXPECT_FALSE(handler_.ConvertJArrayToList(ParseJson(R"(["a"])"), nullptr));
  EXPECT_TRUE(LogHas("serviceman:[0-9]+ Required parameter error!"));
  EXPECT_EQ(list, nullptr);
}

// The match is on the whole name, so a change of case or a trailing space makes it a different,
// supported target.
TEST_F(ParamsTest, IsSupportActionRefusesOnlyTheExactIscsiTarget) {
  EXPECT_FALSE(handler_.IsSupportAction("iscsitrg"));
  EXPECT_TRUE(handler_.IsSupportAction("ISCSITRG"));
  EXPECT_TRUE(handler_.IsSupportAction("iscsitrg "));
  EXPECT_TRUE(handler_.IsSupportAction("samba"));
  EXPECT_STREQ(gszNotSupActServList[0], "iscsitrg");
  // Pins the array at one element with no null terminator, so code that walks it must go by its
  // size.
  EXPECT_EQ(sizeof(gszNotSupActServList) / sizeof(gszNotSupActServList[0]), 1u);
}

}  // namespace
