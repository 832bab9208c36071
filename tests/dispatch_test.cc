// The host's decoding, module loading and dispatch.
#include <gtest/gtest.h>

#include "dispatch.h"
#include "module_loader.h"
#include "test_support.h"
#include "web_request.h"

namespace {

using host::ApiCall;
using testing_support::ParseJson;

// Gives 0 when IsHostError does not recognise the answer as the host's own error, so a table row
// can use 0 for a call that reached its module and any other number for the exact code expected.
int HostCode(const Json::Value& answer) {
  int code = 0;
  return host::IsHostError(answer, &code) ? code : 0;
}

// Text that parses completely as JSON keeps its JSON type; other text becomes a string holding it
// unchanged.
TEST(DecodeTest, ValuesAreJsonOrElseStrings) {
  struct Case {
    const char* text;
    const char* json;
  };
  // Bare samba and quoted "samba" decode to the same string, so a caller may leave the quotes off.
  // {"a":1 lacks its closing brace and becomes a six-character string, and [1] x has text after
  // the array, so the whole of it is a string as well. Empty text is an empty string, not null.
  const Case kCases[] = {{"samba", R"("samba")"}, {R"("samba")", R"("samba")"},
                         {"5", "5"},              {"[1,\"a\"]", R"([1,"a"])"},
                         {"{\"a\":1", R"("{\"a\":1")"}, {"", R"("")"},
                         {"null", "null"},        {"[1] x", R"("[1] x")"}};
  for (const Case& c : kCases) {
    Json::Value value;
    ASSERT_TRUE(host::DecodeValue(c.text, &value)) << c.text;
    EXPECT_EQ(value, ParseJson(c.json)) << c.text;
  }
  Json::Value value;
  // The fallback to a string does not extend to bytes that are not UTF-8. The second text fails
  // inside its quotes: \xc3 announces a two-byte character, but the closing quote follows it.
  EXPECT_FALSE(host::DecodeValue("\xff\xfe", &value));
  EXPECT_FALSE(host::DecodeValue("\"\xc3\"", &value));
  EXPECT_TRUE(host::DecodeValue(std::string(5000, '['), &value));  // too deep for JSON: a string
}

TEST(DecodeTest, NulCharactersAreRefusedInEveryForm) {
  using namespace std::string_literals;
  for (const std::string& text : {"ftpd\0x"s, R"("ftpd\u0000x")"s, R"(["a","\u0000"])"s,
                                  R"({"k\u0000":1})"s, R"({"a":[{"b":"\u0000"}]})"s}) {
    Json::Value value;
    EXPECT_FALSE(host::DecodeValue(text, &value)) << text;
  }
  // A complete call by itself, so a refusal below can be put down to the added field.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"api", "QIRO.Core.Service"}, {"version", "1"}, {"method", "get"}};
  // The NUL sits in a parameter's value, then in a field's name, then in lang, which is not an
  // ordinary parameter.
  for (const auto& extra : std::vector<std::pair<std::string, std::string>>{
           {"service_id", "ftpd\0x"s}, {"service\0id"s, "ftpd"}, {"lang", "de\0"s}}) {
    auto fields = base;
    fields.push_back(extra);
    ApiCall call;
    Json::Value error;
    EXPECT_FALSE(host::DecodeFields(fields, &call, &error));
    EXPECT_EQ(HostCode(error), 400);
  }
  // Here the JSON is parsed before the decoder sees it, so the NUL arrives inside a finished value
  // or member name and not as an escape in text.
  for (const char* params : {R"({"service":[{"service_id":"ftpd\u0000x","action":"stop"}]})",
                             R"({"service_id\u0000":"ftpd"})"}) {
    Json::Value object = ParseJson(R"({"api":"QIRO.Core.Service","version":1,"method":"control"})");
    object["params"] = ParseJson(params);
    ApiCall call;
    Json::Value error;
    EXPECT_FALSE(host::DecodeJsonCall(object, &call, &error)) << params;
    EXPECT_EQ(HostCode(error), 400) << params;
  }
  Json::Value object = ParseJson(R"({"api":"QIRO.Core.Service","version":1,"method":"get",
                                     "lang":"de\u0000"})");
  ApiCall call;
  Json::Value error;
  EXPECT_FALSE(host::DecodeJsonCall(object, &call, &error));
}

TEST(DecodeTest, UrlEncodedFields) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    bool ok;
    Fields fields;
  };
  // A plus sign becomes a space, but %2B stays a literal plus. Empty stretches between ampersands
  // are skipped, a name without = gets an empty value, and =x keeps its empty name. In the long
  // row %3d decodes to an = that belongs to the value and does not split it again. A % without two
  // hex digits after it fails the whole text.
  const Case kCases[] = {
      {"a=b&c=d", true, {{"a", "b"}, {"c", "d"}}},
      {"a+b=c%20d+e", true, {{"a b", "c d e"}}},
      {"%41%62=%7e%2B1%2b", true, {{"Ab", "~+1+"}}},
      {"&&a=1&&b&=x&", true, {{"a", "1"}, {"b", ""}, {"", "x"}}},
      {"long=" + std::string(40, 'x') + "%3d" + std::string(9, 'y'), true,
       {{"long", std::string(40, 'x') + "=" + std::string(9, 'y')}}},
      {"", true, {}},
      {"a=%", false, {}},
      {"a=%4", false, {}},
      {"a=%4g&b=1", false, {}},
      {"%zz=1", false, {}},
  };
  for (const Case& c : kCases) {
    Fields fields;
    EXPECT_EQ(host::ParseUrlEncoded(c.text, &fields), c.ok) << c.text;
    // After a failure the contents of fields are left open, so they are compared for accepted
    // texts alone.
    if (c.ok) {
      EXPECT_EQ(fields, c.fields) << c.text;
    }
  }
}

TEST(DecodeTest, FieldsNeedApiVersionAndMethod) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* detail;  // null: decodes
  };
  // A missing field and a malformed one share one message, so the version x and the version -1
  // read alike. A parameter that fails to decode is named in the message.
  const Case kCases[] = {
      {{{"api", "A"}, {"version", "1"}, {"method", "m"}, {"p", "[1]"}}, nullptr},
      {{{"version", "1"}, {"method", "m"}}, "missing or malformed api"},
      {{{"api", "A"}, {"version", "x"}, {"method", "m"}}, "missing or malformed version"},
      {{{"api", "A"}, {"version", "-1"}, {"method", "m"}}, "missing or malformed version"},
      {{{"api", "A"}, {"version", "1"}}, "missing or malformed method"},
      {{{"api", "A"}, {"version", "1"}, {"method", "m"}, {"p", "\xff"}},
       "parameter p cannot be decoded"},
  };
  for (const Case& c : kCases) {
    ApiCall call;
    Json::Value error;
    EXPECT_EQ(host::DecodeFields(c.fields, &call, &error), c.detail == nullptr);
    if (c.detail != nullptr) {
      EXPECT_EQ(HostCode(error), 400);
      EXPECT_EQ(error["error"]["detail"].asString(), c.detail);
    } else {
      // A row that is expected to decode must carry p, because at() throws when the key is absent.
      EXPECT_EQ(call.params.at("p"), ParseJson("[1]"));
    }
  }
}

TEST(DecodeTest, JsonCalls) {
  struct Case {
    const char* body;
    bool ok;
  };
  // The version may be the number 1 or the string "1", but not 1.5. The second row shows that
  // params may be left out; when present it must be an object, and lang must be a string.
  const Case kCases[] = {
      {R"({"api":"A","version":1,"method":"m","params":{"x":[1]}})", true},
      {R"({"api":"A","version":"1","method":"m","lang":"de"})", true},
      {R"({"api":"A","version":1.5,"method":"m"})", false},
      {R"({"api":5,"version":1,"method":"m"})", false},
      {R"({"api":"A","version":1,"method":"m","params":[1]})", false},
      {R"({"api":"A","version":1,"method":"m","lang":7})", false},
      {R"([1])", false},
  };
  for (const Case& c : kCases) {
    ApiCall call;
    Json::Value error;
    EXPECT_EQ(host::DecodeJsonCall(ParseJson(c.body), &call, &error), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(HostCode(error), 400) << c.body;
    }
  }
}

class LoaderTest : public ::testing::Test {
 protected:
  // Adjacent literals are joined at compile time, so QIRO_BINARY_DIR has to be a string literal.
  // The kind "broken" ends in /tests/libtest_module_broken.so.
  static std::string TestModule(const char* kind) {
    return std::string(QIRO_BINARY_DIR "/tests/libtest_module_") + kind + ".so";
  }
};

TEST_F(LoaderTest, RefusesDuplicateRowsBrokenTablesAndMissingSymbols) {
  struct Case {
    std::vector<std::string> paths;
    const char* error_part;
  };
  // The duplicate shows up against a row of the module loaded before it, which is why that case
  // needs two paths.
  const Case kCases[] = {
      {{QIRO_MODULE_PATH, TestModule("duplicate")}, "duplicate method QIRO.Core.Service 1 get"},
      {{TestModule("broken")}, "malformed method table at row 1"},
      {{TestModule("notable")}, "no GetAPITable"},
      {{"/nonexistent/module.so"}, "cannot load"},
  };
  for (const Case& c : kCases) {
    // A new set for each case, so rows left by an earlier load cannot clash with this one.
    host::ModuleSet modules;
    std::string error;
    EXPECT_FALSE(modules.Load(c.paths, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // The message has to name the last path, the one at fault, and not the module that loaded
    // before it.
    EXPECT_NE(error.find(c.paths.back()), std::string::npos) << error;
  }
}

TEST_F(LoaderTest, MisbehavingModulesGive500AndUnknownRows404) {
  host::ModuleSet modules;
  std::string error;
  ASSERT_TRUE(modules.Load({QIRO_MODULE_PATH, TestModule("misbehave")}, &error)) << error;
  // The total over both modules: adding or removing a method in either one means changing this
  // number.
  EXPECT_EQ(modules.Rows().size(), 9u);
  struct Case {
    const char* api;
    int version;
    const char* method;
    int host_code;
    const char* detail;
  };
  // The three 404s tell how far the lookup got. Test.Nothing is unknown as an API, nothing is
  // unknown within a known API, and echo exists at version 2 but is asked for at version 1.
  const Case kCases[] = {
      {"Test.Misbehave", 1, "throw", 500, "the module failed"},
      {"Test.Misbehave", 1, "silent", 500, "the module gave no answer"},
      {"Test.Misbehave", 1, "twice", 500, "the module answered more than once"},
      {"Test.Misbehave", 2, "echo", 0, nullptr},
      {"Test.Nothing", 1, "get", 404, "no such API"},
      {"Test.Misbehave", 1, "nothing", 404, "no such method"},
      {"Test.Misbehave", 1, "echo", 404, "no such version"},
  };
  for (const Case& c : kCases) {
    ApiCall call;
    call.api = c.api;
    call.version = c.version;
    call.method = c.method;
    call.params["x"] = ParseJson("[1]");
    const Json::Value answer = host::Dispatch(modules, call);
    EXPECT_EQ(HostCode(answer), c.host_code) << c.method;
    if (c.detail != nullptr) {
      EXPECT_EQ(answer["error"]["detail"].asString(), c.detail);
    } else {
      EXPECT_EQ(answer, ParseJson(R"({"success":true,"data":{"x":[1]}})"));
    }
  }
}

}  // namespace
