// The metrics text: what it counts, and that Prometheus's own checker
// accepts it.
#include "metrics.h"

#include <gtest/gtest.h>

#include "qlib_service.h"

#include "test_support.h"

namespace {

using testing_support::Shell;

// Each test builds its own Metrics from the modules loaded here, feeds it calls, statuses or audit
// records directly and checks the text Render returns, so no server runs and counts never carry
// over between tests.
class MetricsTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-loaded module set.
    ASSERT_TRUE(modules_.Load(host::ModuleFiles(host::DefaultModuleDir()), &error)) << error;
  }
  // The value of the one sample `name{labels}`, or -1 when it is absent.
  static double Value(const std::string& text, const std::string& sample) {
    // The newline before and the space after make the match cover a whole sample from the start of
    // its line, so a longer name that ends or begins alike is not taken for it. Labels must
    // therefore be given in the order they are printed.
    const std::string::size_type at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    // The offset skips the newline, the sample and the space: for a sample of 2 characters found
    // at 10, the number starts at 14. atof stops at the end of the line.
    return atof(text.c_str() + at + sample.size() + 2);
  }
  host::ApiCall Call(const std::string& api, const std::string& method) {
    host::ApiCall call;
    call.api = api;
    call.version = 1;
    call.method = method;
    return call;
  }
  host::ModuleSet modules_;
};

TEST_F(MetricsTest, CountsCallsByOutcomeAndPassesPromtool) {
  host::Metrics metrics(modules_);
  Json::Value ok;
  ok["success"] = true;
  Json::Value module_error;
  module_error["success"] = false;
  module_error["error"]["code"] = 2503;
  const host::ApiCall get = Call("QIRO.Core.Service", "get");
  // The durations are in seconds and chosen for the buckets checked below: 0.0002 and 0.0001 fall
  // within the 0.0005 bound, 0.03 only within 0.05, and 20 lies past the 10 second bound.
  metrics.RecordCall(get, ok, 0.0002);
  metrics.RecordCall(get, ok, 0.03);
  metrics.RecordCall(get, host::HostError(401, "not authenticated"), 0.0001);
  metrics.RecordCall(Call("QIRO.Core.Service.Log", "get"), module_error, 20);
  metrics.RecordCall(Call("QIRO.Core.Service.PortInfo", "load"), module_error, 0.01);
  // Request text of an unknown method never becomes a label.
  metrics.RecordCall(Call("x\"}\nevil", "get"), host::HostError(404, "no such API"), 0.001);
  // Just one of these six may land in the shared "other" series checked below, while 401 and 421
  // must each keep a series of their own.
  for (const int status : {200, 200, 401, 421, 404, 599}) metrics.RecordHttpStatus(status);
  // Both figures are fetched through functions instead of being recorded. The two constants differ
  // so that mixing up the sources would show.
  metrics.SetConnectionSource([] { return int64_t{3}; });
  metrics.SetEventStreamSource([] { return int64_t{1}; });
  const std::string text = metrics.Render();

  // The closing brace is left off so that an outcome or a bucket bound can be appended to the same
  // labels.
  const std::string labels = R"(api="QIRO.Core.Service",version="1",method="get")";
  EXPECT_EQ(Value(text, "qiro_api_requests_total{" + labels + R"(,outcome="success"})"), 2);
  EXPECT_EQ(Value(text, "qiro_api_requests_total{" + labels + R"(,outcome="refused"})"), 1);
  // 2503 is a bad parameter of the Log API, but the firewall definitions
  // failing in PortInfo: one error code, two kinds of failure.
  EXPECT_EQ(Value(text, R"(qiro_api_requests_total{api="QIRO.Core.Service.Log",version="1",method="get",outcome="client_failure"})"), 1);
  EXPECT_EQ(Value(text, R"(qiro_api_requests_total{api="QIRO.Core.Service.PortInfo",version="1",method="load",outcome="system_failure"})"), 1);
  // Every loaded method and outcome is there from the start, at 0.
  EXPECT_EQ(Value(text, R"(qiro_api_requests_total{api="QIRO.Core.Service",version="1",method="control",outcome="system_failure"})"), 0);
  // The call with the made-up API name was sent with version 1 but is counted under version 0, so
  // no part of what was requested reaches the labels.
  EXPECT_EQ(Value(text, R"(qiro_api_requests_total{api="unknown",version="0",method="unknown",outcome="refused"})"), 1);
  EXPECT_EQ(text.find("evil"), std::string::npos);
  // Buckets are cumulative; a call slower than the last bound counts only in +Inf.
  EXPECT_EQ(Value(text, "qiro_api_request_duration_seconds_bucket{" + labels + R"(,le="0.0005"})"), 2);
  // Two calls from the lower bucket plus the one of 0.03 s make 3.
  EXPECT_EQ(Value(text, "qiro_api_request_duration_seconds_bucket{" + labels + R"(,le="0.05"})"), 3);
  // The refused call is timed too: two successes and one refusal give 3.
  EXPECT_EQ(Value(text, "qiro_api_request_duration_seconds_count{" + labels + "}"), 3);
  // An expected 0 also proves that the bucket is printed, as an absent one would read -1.
  EXPECT_EQ(Value(text, R"(qiro_api_request_duration_seconds_bucket{api="QIRO.Core.Service.Log",version="1",method="get",le="10"})"), 0);
  EXPECT_EQ(Value(text, R"(qiro_api_request_duration_seconds_bucket{api="QIRO.Core.Service.Log",version="1",method="get",le="+Inf"})"), 1);
  EXPECT_EQ(Value(text, R"(qiro_http_responses_total{code="200",class="2xx"})"), 2);
  EXPECT_EQ(Value(text, R"(qiro_http_responses_total{code="401",class="4xx"})"), 1);
  EXPECT_EQ(Value(text, R"(qiro_http_responses_total{code="421",class="4xx"})"), 1);
  EXPECT_EQ(Value(text, R"(qiro_http_responses_total{code="other",class="other"})"), 1);
  // A status never sent is there at 0, so that its first burst is a rise.
  EXPECT_EQ(Value(text, R"(qiro_http_responses_total{code="503",class="5xx"})"), 0);
  EXPECT_EQ(Value(text, R"(qiro_http_responses_total{code="500",class="5xx"})"), 0);
  EXPECT_NE(text.find("\nqiro_machine_info{hostname=\""), std::string::npos);
  // The literals join at compile time around the version macro, so a version of 1.2 would be
  // looked for as version="1.2"} 1.
  EXPECT_NE(text.find(R"(version=")" QIRO_VERSION R"("} 1)"), std::string::npos);
  EXPECT_EQ(Value(text, R"(qiro_build_info{version=")" QIRO_VERSION R"("})"), 1);
  // The process's own figures, read from /proc.
  EXPECT_GT(Value(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Value(text, "process_open_fds"), 2);
  EXPECT_GE(Value(text, "process_cpu_seconds_total"), 0);
  // Start time must lie within the last hour, with one second of slack for rounding, so a figure
  // counted from boot instead of the epoch fails.
  const double started = Value(text, "process_start_time_seconds");
  EXPECT_GT(started, time(nullptr) - 3600);
  EXPECT_LE(started, time(nullptr) + 1);
  EXPECT_EQ(Value(text, "qiro_http_open_connections"), 3);
  EXPECT_EQ(Value(text, "qiro_http_event_streams"), 1);
  // The fixture's samba runs and ftpd is stopped.
  EXPECT_EQ(Value(text, R"(qiro_service_up{service="samba"})"), 1);
  EXPECT_EQ(Value(text, R"(qiro_service_up{service="ftpd"})"), 0);
  // State and start setting are state sets: 1 for the one the service has.
  struct StateCase {
    const char* sample;
    double value;
  } const kStates[] = {
      {R"(qiro_service_state{service="ftpd",state="stopped"})", 1},
      {R"(qiro_service_state{service="ftpd",state="running"})", 0},
      {R"(qiro_service_state{service="ftpd",state="error"})", 0},
      {R"(qiro_service_state{service="samba",state="running"})", 1},
      {R"(qiro_service_start_setting{service="samba",setting="at_boot"})", 1},
      {R"(qiro_service_start_setting{service="samba",setting="manual"})", 0},
  };
  // The rows expecting 0 need their sample to be present as well, so a state set has to print the
  // states that do not apply.
  for (const StateCase& c : kStates) EXPECT_EQ(Value(text, c.sample), c.value) << c.sample;
  EXPECT_EQ(text.find("qiro_service_status"), std::string::npos);
  // Only the services the API lists: not one that is not supported, not
  // user-controllable or not switched on in one step.
  for (const char* hidden : {"atalk", "bonjour", "nfsd"}) {
    // The closing quote keeps a longer service name from matching, and the search spans the whole
    // text, so a hidden service may not appear in any metric.
    EXPECT_EQ(text.find("service=\"" + std::string(hidden) + "\""), std::string::npos) << hidden;
  }
  // Only presence is asked for here, whatever the value.
  EXPECT_NE(Value(text, R"(qiro_service_up{service="iscsitrg"})"), -1);
  EXPECT_EQ(Value(text, R"(qiro_service_restarts_total{service="samba"})"), 0);

  Write("metrics.txt", text);
  // The promtool program has to be on the PATH: if it is missing, the shell exits nonzero and the
  // expectation fails as it would for malformed text.
  EXPECT_EQ(Shell("promtool check metrics < '" + Path("metrics.txt") + "'"), 0) << text;
}

TEST_F(MetricsTest, AStoppedProgramReadsUpZeroWithItsLastExit) {
  // The shell writes its own process id and then execs sleep, which keeps that id, so the pid file
  // names the program that is really running.
  Write("usr/qiro/services.json", R"([{"id":"runner",
    "exec":["sh","-c","echo $$ > {root}/var/run/runner.pid; exec sleep 304"]}])");
  host::Metrics metrics(modules_);
  ASSERT_EQ(QLIBServiceStart("runner", 1), 0);
  std::string text = metrics.Render();
  EXPECT_EQ(Value(text, R"(qiro_service_up{service="runner"})"), 1);
  // Before any exit the sample is left out altogether, which Value reports as -1, instead of
  // showing a misleading time of 0.
  EXPECT_EQ(Value(text, R"(qiro_service_last_exit_timestamp_seconds{service="runner"})"), -1);
  // The restart has to come while the program runs, and the stop after it must not add to the
  // restart count, which stays at 1.
  ASSERT_EQ(QLIBServiceRestart("runner"), 0);
  ASSERT_EQ(QLIBServiceStop("runner", 1), 0);
  text = metrics.Render();
  EXPECT_EQ(Value(text, R"(qiro_service_up{service="runner"})"), 0);
  EXPECT_EQ(Value(text, R"(qiro_service_restarts_total{service="runner"})"), 1);
  // The bound is in Unix seconds, so a sample left at 0 or counted from boot would be far below
  // it.
  EXPECT_GT(Value(text, R"(qiro_service_last_exit_timestamp_seconds{service="runner"})"), 1.7e9);
  Write("metrics.txt", text);
  EXPECT_EQ(Shell("promtool check metrics < '" + Path("metrics.txt") + "'"), 0) << text;
}

TEST_F(MetricsTest, CountsWhatGuardedInterfaceChangesCameTo) {
  host::Metrics metrics(modules_);
  // Builds an audit record as RecordInterfaceAudit takes it; an empty reason leaves the member out
  // instead of storing an empty string.
  const auto record = [](const char* action, const char* reason, const char* outcome) {
    Json::Value r;
    r["action"] = action;
    if (reason[0] != '\0') r["reason"] = reason;
    r["outcome"] = outcome;
    return r;
  };
  // Before anything happened every outcome reads 0.
  EXPECT_EQ(Value(metrics.Render(), R"(qiro_interface_changes_total{outcome="expired"})"), 0);
  // Traced to the counts below: the keep gives kept 1, the revert from the page set_back 1, the
  // deadline that succeeded expired 1, and the two at start restored_at_start 2. The opening
  // change and the failed deadline revert add to none of these four.
  for (const Json::Value& r :
       {record("change", "", "success"), record("keep", "", "success"),
        record("revert", "page", "success"), record("revert", "deadline", "success"),
        record("revert", "deadline", "failure"), record("revert", "start", "success"),
        record("revert", "start", "success")}) {
    metrics.RecordInterfaceAudit(r);
  }
  const std::string text = metrics.Render();
  struct Case {
    const char* outcome;
    double count;
  } const kCases[] = {{"kept", 1}, {"set_back", 1}, {"expired", 1}, {"restored_at_start", 2}};
  for (const Case& c : kCases) {
    EXPECT_EQ(Value(text, std::string(R"(qiro_interface_changes_total{outcome=")") + c.outcome +
                              "\"}"),
              c.count)
        << c.outcome;
  }
}

TEST(MetricsTextTest, LabelValuesAreEscaped) {
  // Backslash, quote and newline each become two characters, so the 7 characters given come back
  // as 10, with the newline as a backslash and an n that cannot break the line.
  EXPECT_EQ(host::EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
}

}  // namespace
