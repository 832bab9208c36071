// What a request has read, as the libraries report it for reusing answers:
// which requests can be checked later at all, and that a check sees every
// kind of change the answer depends on, made by another process (here: plain
// file writes and signals, past the libraries' own file layer).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qiro_request.h"
#include "qlib_core.h"
#include "qlib_service.h"
#include "qlib_supervision.h"
#include "test_support.h"

namespace {

struct FreeReads {
  void operator()(QiroReadSet* reads) const { QiroReadSetFree(reads); }
};
using Reads = std::unique_ptr<QiroReadSet, FreeReads>;

class ReadSetTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    Write("usr/qiro/services.json", R"([
      {"id":"plain","display_name":"Plain","status":2},
      {"id":"sleeper","display_name":"Sleeper",
       "exec":["sh","-c","echo $$ > {root}/var/run/sleeper.pid; exec sleep 300"]}
    ])");
  }
  void TearDown() override {
    QLIBServiceStop("sleeper", 0);
    RootTest::TearDown();
  }

  // Runs `request` as the host runs a call: inside a request scope, whose
  // reads are then taken.
  static Reads Answer(const std::function<void()>& request) {
    const QiroRequestScope scope("");
    request();
    return Reads(QiroRequestReadSet());
  }

  static int Status(const char* id) {
    int status = 0;
    return QLIBServiceStatusGet(id, &status) == 0 ? status : -1;
  }
};

TEST_F(ReadSetTest, OnlyPlainReadsOfCachedStateCanBeCheckedLater) {
  struct Case {
    const char* what;
    std::function<void()> request;
    bool checkable;
  };
  const Case kCases[] = {
      {"a status and a start setting", [] {
         int run_key = 0;
         Status("plain");
         QLIBServicecfgRunKeyGet("plain", &run_key);
       }, true},
      {"a status of a service that is not running", [] { Status("sleeper"); }, true},
      {"a call that fails", [] { Status("nosuchservice"); }, false},
      {"a call that changes state", [] { QLIBServiceStop("plain", 1); }, false},
      {"a live count of connections", [] {
         QLIBSZLIST* ports = QLIBCSzListAlloc(1);
         QLIBCSzListPush(&ports, "873");
         int count = 0;
         QIRONetTcpEstablishedCount(ports, &count);
         QLIBCSzListFree(ports);
       }, false},
  };
  for (const Case& c : kCases) {
    Answer(c.request);  // the files are in the cache from here on
    EXPECT_EQ(Answer(c.request) != nullptr, c.checkable) << c.what;
  }
  EXPECT_EQ(QiroRequestReadSet(), nullptr) << "no request is open";
  SetFaults("QLIBServiceStatusGet plain\n");
  EXPECT_EQ(Answer([] { Status("plain"); }), nullptr) << "a call made to fail";
}

TEST_F(ReadSetTest, EveryChangeByAnotherProcessIsSeenByTheNextCheck) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case kCases[] = {
      {"the state file", [this] { Write("var/services/plain.state", "status=\"1\"\n"); }},
      {"the registry", [this] {
         Write("usr/qiro/services.json", R"([{"id":"plain","display_name":"Plain","status":1}])");
       }},
      {"a faults file", [this] { SetFaults("QLIBServiceStatusGet other\n"); }},
  };
  for (const Case& c : kCases) {
    Answer([] { Status("plain"); });
    const Reads reads = Answer([] { Status("plain"); });
    ASSERT_NE(reads, nullptr) << c.what;
    EXPECT_EQ(QiroReadSetHolds(reads.get(), 1), 1) << c.what;
    c.change();
    EXPECT_EQ(QiroReadSetHolds(reads.get(), 1), 0) << c.what;
    Remove("faults");
  }
}

TEST_F(ReadSetTest, AProgramThatDiesIsSeenWithoutAnyFileChanging) {
  ASSERT_EQ(QLIBServiceStart("sleeper", 0), 0);
  Answer([] { Status("sleeper"); });
  const Reads reads = Answer([] { EXPECT_EQ(Status("sleeper"), 1); });
  ASSERT_NE(reads, nullptr);
  // Asked from another thread without waiting, as an I/O thread asks.
  int from_other_thread = -2;
  std::thread([&] { from_other_thread = QiroReadSetHolds(reads.get(), 0); }).join();
  EXPECT_EQ(from_other_thread, 1);
  const std::string pid = Read("var/run/sleeper.pid");
  ASSERT_EQ(kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
  for (int i = 0; i < 200 && QiroReadSetHolds(reads.get(), 1) != 0; ++i) usleep(10000);
  EXPECT_EQ(QiroReadSetHolds(reads.get(), 1), 0);
  EXPECT_EQ(Status("sleeper"), 4);
}

}  // namespace
