// docs/openapi.json against the server's own route table: every path and
// verb the server takes is described, every described path is served, and
// the refusals the engine gives to each are there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "routes.h"
#include "interface_guard.h"
#include "live_state.h"
#include "metrics.h"
#include "module_loader.h"
#include "test_support.h"

namespace {

using testing_support::ParseJson;

class OpenApiRoutesTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
    doc_ = ParseJson(testing_support::ReadText(QIRO_SOURCE_DIR "/docs/openapi.json"));
    ASSERT_TRUE(doc_["paths"].isObject());
  }
  host::ModuleSet modules_;
  Json::Value doc_;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST_F(OpenApiRoutesTest, EveryRouteAndVerbIsDescribed) {
  host::LiveState live(modules_);
  host::InterfaceGuard guard(modules_, Path("var/lib/webapi/pending-interface.json"),
                             [](const Json::Value&) {});
  host::Metrics metrics(modules_);
  const host::RouteTable table =
      host::BuildRoutes(modules_, "token", QIRO_SOURCE_DIR "/web", &guard, &metrics, &live);
  ASSERT_GT(table.routes.size(), 10u);
  for (const host::Route& route : table.routes) {
    SCOPED_TRACE(route.path);
    const Json::Value& item = doc_["paths"][route.path];
    if (!item.isObject()) {
      ADD_FAILURE() << route.path << " is not described";
      continue;
    }
    for (const std::string& verb : route.verbs) {
      const Json::Value& op = item[Lower(verb)];
      if (!op.isObject()) {
        ADD_FAILURE() << verb << " " << route.path << " is not described";
        continue;
      }
      const Json::Value& responses = op["responses"];
      // A route that takes a verb only to refuse it says so, with Allow.
      const bool refuses = !route.allow.empty() &&
                           route.allow.find(verb) == std::string::npos;
      EXPECT_EQ(responses.isMember("200"), !refuses) << verb;
      if (refuses || responses.isMember("405")) {
        EXPECT_TRUE(responses["405"]["$ref"].asString() == "#/components/responses/MethodNotAllowed")
            << verb << " " << route.path << ": a 405 without its Allow header";
      }
      const bool open = op["security"].isArray() && op["security"].empty();
      if (route.needs_token && !open) {
        EXPECT_TRUE(responses.isMember("401")) << verb;
      }
    }
  }
  // The other way round: nothing is described that the server does not serve.
  for (const std::string& path : doc_["paths"].getMemberNames()) {
    const bool served = std::any_of(table.routes.begin(), table.routes.end(), [&](const auto& r) {
      return r.path == path || (r.prefix && path.compare(0, r.path.size(), r.path) == 0);
    });
    EXPECT_TRUE(served) << path << " is described but not served";
  }
  const Json::Value& allow = doc_["components"]["responses"]["MethodNotAllowed"]["headers"]["Allow"];
  EXPECT_TRUE(allow.isObject());
}

}  // namespace
