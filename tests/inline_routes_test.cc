// /webapi's plain reads tried on the I/O thread: an attempt that stands
// answers byte for byte as the worker's handler does, and is counted and
// logged once; one given up (a call that would wait, a call that is no
// plain read) leaves nothing behind, and the worker's call counts alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "metrics.h"
#include "module_loader.h"
#include "routes.h"
#include "test_support.h"

namespace {

class InlineRoutesTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
    metrics_.reset(new host::Metrics(modules_));
    table_ = host::BuildRoutes(modules_, "token", "", nullptr, metrics_.get(), nullptr);
    for (const host::Route& route : table_.routes) {
      if (route.path == "/webapi") api_ = &route;
    }
    ASSERT_NE(api_, nullptr);
    ASSERT_TRUE(api_->try_inline);
    // Past the granule within which the copied files' stamps are not
    // trusted, so that what the worker's calls read is cached for the I/O
    // thread's.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  static host::HttpRequest Request(const std::string& method, const std::string& query,
                                   const std::string& body = "",
                                   const std::string& type = "") {
    host::HttpRequest req;
    req.method = method;
    req.path = "/webapi";
    req.query = query;
    req.target = "/webapi?" + query;
    req.body = body;
    if (!type.empty()) req.headers.emplace_back("content-type", type);
    req.client = "127.0.0.1";
    req.principal.role = "admin";
    req.principal.user = "token";
    return req;
  }

  // The API calls counted so far, over every method and outcome.
  long CountedCalls() const {
    const std::string text = metrics_->Render();
    long sum = 0;
    for (size_t at = text.find("\nqiro_api_requests_total{"); at != std::string::npos;
         at = text.find("\nqiro_api_requests_total{", at + 1)) {
      const size_t space = text.find(' ', text.find('}', at));
      sum += std::stol(text.substr(space + 1));
    }
    return sum;
  }

  // `req` tried as the I/O thread tries it, on a thread of its own (as an
  // I/O thread keeps its own per-thread state); true with *out when it
  // stands.
  bool TryInline(const host::HttpRequest& req, host::HttpResponse* out) const {
    bool answered = false;
    std::thread io([&] { answered = api_->try_inline(req, out); });
    io.join();
    return answered;
  }

  host::ModuleSet modules_;
  std::unique_ptr<host::Metrics> metrics_;
  host::RouteTable table_;
  const host::Route* api_ = nullptr;
};

TEST_F(InlineRoutesTest, APlainReadTriedInlineAnswersAsTheWorkerDoesAndCountsOnce) {
  const std::string kBatch =
      R"([{"api":"QIRO.Core.Service.Conf","version":1,"method":"get"},)"
      R"({"api":"QIRO.Core.Service.PortInfo","version":1,"method":"load"}])";
  struct Case {
    const char* name;
    host::HttpRequest req;
    int calls;  // calls the request counts
  };
  const Case kCases[] = {
      {"conf get", Request("GET", "api=QIRO.Core.Service.Conf&version=1&method=get"), 1},
      {"port info", Request("GET", "api=QIRO.Core.Service.PortInfo&version=1&method=load"), 1},
      {"unknown method", Request("GET", "api=QIRO.Core.Service&version=1&method=nothing"), 1},
      {"malformed version", Request("GET", "api=QIRO.Core.Service&version=x&method=get"), 1},
      {"batch", Request("POST", "", kBatch, "application/json"), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The worker's answer, twice: the second from what the first cached
    // (the first may write a file, as a first Conf get completes the
    // system's file, whose new stamp is trusted a granule later).
    host::RunHandler(*api_, c.req);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const host::HttpResponse worker = host::RunHandler(*api_, c.req);
    const long counted = CountedCalls();
    host::HttpResponse tried;
    ASSERT_TRUE(TryInline(c.req, &tried));
    EXPECT_EQ(tried.status, worker.status);
    EXPECT_EQ(tried.body, worker.body);
    EXPECT_EQ(tried.headers, worker.headers);
    EXPECT_EQ(tried.content_type, worker.content_type);
    EXPECT_EQ(CountedCalls(), counted + c.calls);
  }
}

TEST_F(InlineRoutesTest, AnAttemptGivenUpLeavesNothingBehind) {
  const host::HttpRequest conf = Request("GET", "api=QIRO.Core.Service.Conf&version=1&method=get");
  const host::HttpRequest control = Request(
      "POST", "", R"({"api":"QIRO.Core.Service","version":1,"method":"control","params":)"
                  R"({"service":[{"service_id":"ftpd","action":"start"}]}})",
      "application/json");
  const host::HttpRequest conf_set_by_get =
      Request("GET", "api=QIRO.Core.Service.Conf&version=1&method=set");
  const host::HttpRequest listing =
      Request("GET", "api=QIRO.Core.Service&version=1&method=get&additional=%5B%22status%22%5D");
  host::RunHandler(*api_, conf);
  struct Case {
    const char* name;
    const host::HttpRequest* req;
    const char* change;  // a file written before the attempt, "" for none
  };
  const Case kCases[] = {
      // A new version of the file the call reads: reading it would wait.
      {"changed file", &conf, "etc/qiroinfo.conf"},
      // Changes state: never tried where nothing may wait, not even when
      // it is only to be refused.
      {"control", &control, ""},
      {"a state change by GET", &conf_set_by_get, ""},
      // A listing's work grows with the registry: not a call for there.
      {"listing", &listing, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.change[0] != '\0') Write(c.change, Read(c.change) + "# changed\n");
    const long counted = CountedCalls();
    const std::string state_before = Read("usr/qiro/services.json");
    host::HttpResponse tried;
    EXPECT_FALSE(TryInline(*c.req, &tried));
    EXPECT_TRUE(tried.body.empty());
    EXPECT_EQ(CountedCalls(), counted);
    EXPECT_EQ(Read("usr/qiro/services.json"), state_before);
  }
  EXPECT_EQ(host::RunHandler(*api_, conf).status, 200);
}

}  // namespace
