// The metrics of a running server as Prometheus scrapes them: what its
// first scrape already holds at 0, and the guarded interface changes
// counted by what they came to.
#include <gtest/gtest.h>

#include <json/writer.h>

#include <string>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using testing_support::ParseJson;

class MetricsHttpTest : public testing_support::ServerTest {
 protected:
  std::string Scrape() {
    auto res = Client().Get("/metrics");
    return res && res->status == 200 ? res->body : "";
  }
  // The value of the sample `name{labels}`, or -1 when it is absent.
  static double Value(const std::string& text, const std::string& sample) {
    const std::string::size_type at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return atof(text.c_str() + at + sample.size() + 2);
  }
  std::string Change(const std::string& path, const std::string& body) {
    auto res = Client().Post(path.c_str(), body, "application/json");
    return res ? res->body : "";
  }
};

TEST_F(MetricsHttpTest, TheFirstScrapeHoldsEveryStatusAndOutcomeAtZero) {
  ASSERT_TRUE(Start()) << Log();
  const std::string text = Scrape();
  for (const char* sample :
       {R"(qiro_http_responses_total{code="503",class="5xx"})",
        R"(qiro_http_responses_total{code="500",class="5xx"})",
        R"(qiro_http_responses_total{code="429",class="4xx"})",
        R"(qiro_api_requests_total{api="QIRO.Core.Service",version="1",method="control",outcome="system_failure"})",
        R"(qiro_interface_changes_total{outcome="restored_at_start"})"}) {
    EXPECT_EQ(Value(text, sample), 0) << sample << "\n" << text;
  }
  EXPECT_NE(text.find("\nqiro_machine_info{hostname=\""), std::string::npos) << text;
}

TEST_F(MetricsHttpTest, GuardedInterfaceChangesCountByWhatTheyCameTo) {
  ASSERT_TRUE(Start()) << Log();
  // One kept, one set back by the client.
  for (const char* step : {"keep", "revert"}) {
    const Json::Value change =
        ParseJson(Change("/webapi/interface-change", R"({"interface":"eth1","keep_seconds":30})"));
    ASSERT_TRUE(change["success"].asBool()) << change;
    const std::string id = change["data"]["change_id"].asString();
    const Json::Value done = ParseJson(Change(std::string("/webapi/interface-change/") + step,
                                              R"({"change_id":")" + id + R"("})"));
    ASSERT_TRUE(done["success"].asBool()) << done;
  }
  // One overdue at the next start: set back before the server answers.
  const Json::Value waiting =
      ParseJson(Change("/webapi/interface-change", R"({"interface":"eth0","keep_seconds":5})"));
  ASSERT_TRUE(waiting["success"].asBool()) << waiting;
  const std::string text = Scrape();
  EXPECT_EQ(Value(text, R"(qiro_interface_changes_total{outcome="kept"})"), 1) << text;
  EXPECT_EQ(Value(text, R"(qiro_interface_changes_total{outcome="set_back"})"), 1) << text;
  ASSERT_EQ(Stop(), 0);
  const std::string pending = root_ + "/var/lib/webapi/pending-interface.json";
  Json::Value file = ParseJson(testing_support::ReadText(pending));
  file["deadline"] = Json::Int64(1000);  // long past
  testing_support::WriteText(pending, Json::writeString(Json::StreamWriterBuilder(), file));
  ASSERT_TRUE(Start()) << Log();
  const std::string after = Scrape();
  EXPECT_EQ(Value(after, R"(qiro_interface_changes_total{outcome="restored_at_start"})"), 1)
      << after;
  EXPECT_EQ(Value(after, R"(qiro_interface_changes_total{outcome="kept"})"), 0) << after;
}

}  // namespace
