// The interface change that reverts itself: the pending file, keep, revert
// by the page, by the deadline and at start, and the audit records.
#include "interface_guard.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <memory>
#include <thread>

#include "dispatch.h"
#include "module_loader.h"
#include "mutex.h"
#include "test_support.h"

namespace {

using testing_support::ParseJson;

// Relative to the test's root: Read, Write and Remove take it as it stands, while the guard and
// Exists need the full path that Path() makes of it.
constexpr char kPending[] = "var/lib/webapi/pending-interface.json";

// Wall-clock time, because the deadlines compared with it are stored in a file and must still mean
// something to a guard built later.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One root and one module set serve the whole test, while the guard can be dropped and built
// again. guard_.reset() followed by Guard().Start() plays a server restart: the new guard knows of
// an earlier change only through the pending file, and the audit records of both guards gather in
// audit_.
class InterfaceGuardTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
  }
  // The guard goes first, while the root, the modules and the audit members it uses still exist.
  void TearDown() override {
    guard_.reset();
    RootTest::TearDown();
  }

  // Builds the guard on first use and again after a reset, so a test can put a pending file or
  // faults in place beforehand. Building does not start it; the tests call Start() themselves.
  host::InterfaceGuard& Guard() {
    if (!guard_) {
      guard_ = std::make_unique<host::InterfaceGuard>(
          modules_, Path(kPending), [this](const Json::Value& record) {
            // A revert at the deadline is recorded without any call from the test, so this can run
            // on another thread while the test reads audit_.
            qiro::MutexLock lock(&audit_mu_);
            audit_.push_back(record);
          });
    }
    return *guard_;
  }

  // Asks the module for the setting instead of the guard, so a test sees what is really stored and
  // can call this with no guard alive.
  std::string Current() {
    host::ApiCall call;
    call.api = "QIRO.Core.Service.Conf";
    call.version = 1;
    call.method = "get";
    return host::Dispatch(modules_, call)["data"]["service_fw_target_interface"].asString();
  }

  // Returns a copy made under the lock, which the caller can then walk while the guard goes on
  // recording.
  std::vector<Json::Value> AuditRecords() {
    qiro::MutexLock lock(&audit_mu_);
    return audit_;
  }

  // Polls, for at most a few seconds, until the interface reads `expected`.
  bool WaitForInterface(const std::string& expected) {
    // 300 rounds of 10 ms give about 3 seconds plus the time of the calls. The read after the loop
    // decides, so a change during the last sleep still counts.
    for (int i = 0; i < 300 && Current() != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Current() == expected;
  }

  host::ModuleSet modules_;
  // Declared after modules_ but before the audit members, so default destruction would take the
  // audit members away first; the reset in TearDown keeps the callback's targets alive for as long
  // as the guard.
  std::unique_ptr<host::InterfaceGuard> guard_;
  qiro::Mutex audit_mu_;
  std::vector<Json::Value> audit_ GUARDED_BY(audit_mu_);
};

TEST_F(InterfaceGuardTest, ChangePersistsPendingAndKeepConfirmsIt) {
  Guard().Start();
  ASSERT_EQ(Current(), "all");
  const int64_t before = NowMs();
  const Json::Value answer = Guard().Change(R"({"interface":"eth1","keep_seconds":60})", "10.0.0.9");
  ASSERT_TRUE(answer["success"].asBool()) << answer;
  const Json::Value& data = answer["data"];
  EXPECT_EQ(data["previous"], "all");
  EXPECT_EQ(data["interface"], "eth1");
  // The moment the guard read the clock is unknown but lies between the two readings taken here,
  // so the deadline must fall between each of them plus 60 s, which is 60000 ms.
  EXPECT_GE(data["deadline_ms"].asInt64(), before + 60000);
  EXPECT_LE(data["deadline_ms"].asInt64(), NowMs() + 60000);
  EXPECT_EQ(Current(), "eth1");

  const Json::Value file = ParseJson(Read(kPending));
  EXPECT_EQ(file["change_id"], data["change_id"]);
  EXPECT_EQ(file["previous"], "all");
  EXPECT_EQ(file["interface"], "eth1");
  EXPECT_EQ(file["deadline"], data["deadline_ms"]);

  // EncodeAnswer writes the id as a JSON value with its own quotes, so none are added around it
  // here.
  const Json::Value kept =
      Guard().Keep(R"({"change_id":)" + host::EncodeAnswer(data["change_id"]) + "}", "10.0.0.9");
  ASSERT_TRUE(kept["success"].asBool()) << kept;
  EXPECT_FALSE(testing_support::Exists(Path(kPending)));
  EXPECT_EQ(Current(), "eth1");
  host::PendingInterfaceChange pending;
  EXPECT_FALSE(Guard().Pending(&pending));

  const auto records = AuditRecords();
  ASSERT_EQ(records.size(), 2u);
  // Compares the whole record, so a member added or lost fails the test too; code has to be
  // present and null on success.
  EXPECT_EQ(records[0], ParseJson(R"({"action":"change","change_id":)" +
                                  host::EncodeAnswer(data["change_id"]) +
                                  R"(,"previous":"all","interface":"eth1","client":"10.0.0.9",
                                     "outcome":"success","code":null})"));
  EXPECT_EQ(records[1]["action"], "keep");
}

TEST_F(InterfaceGuardTest, MalformedRequestsAreRefusedAndChangeNothing) {
  Guard().Start();
  struct Case {
    const char* body;
    // Compared with the answer's error code in the first table and with the HTTP status in the
    // second.
    int code;
    const char* detail_part;
  };
  // 4 and 301 lie just outside the accepted range of 5 to 300; "30" and 12.5 show that a string or
  // a fraction is refused as well. The third row is a valid object with text after it, which must
  // not pass as the object alone.
  const Case kCases[] = {
      {"", 400, "JSON object"},
      {"[1]", 400, "JSON object"},
      {R"({"interface":"eth1"} x)", 400, "JSON object"},
      {R"({"interface":7})", 400, "interface must be"},
      {R"({"interface":""})", 400, "interface must be"},
      {R"({"interface":"eth1","keep_seconds":4})", 400, "from 5 to 300"},
      {R"({"interface":"eth1","keep_seconds":301})", 400, "from 5 to 300"},
      {R"({"interface":"eth1","keep_seconds":"30"})", 400, "from 5 to 300"},
      {R"({"interface":"eth1","keep_seconds":12.5})", 400, "from 5 to 300"},
      {R"({"interface":"no-such0"})", 2502, nullptr},  // the module's own refusal
  };
  for (const Case& c : kCases) {
    const Json::Value answer = Guard().Change(c.body, "");
    EXPECT_FALSE(answer["success"].asBool()) << c.body;
    EXPECT_EQ(answer["error"]["code"].asInt(), c.code) << c.body;
    // A null part marks a row whose wording is not checked; passing it to find() would be
    // undefined.
    if (c.detail_part != nullptr) {
      EXPECT_NE(answer["error"]["detail"].asString().find(c.detail_part), std::string::npos)
          << answer;
    }
  }
  // One check after the loop is enough: an accepted row would have left its interface set and a
  // pending file behind.
  EXPECT_EQ(Current(), "all");
  EXPECT_FALSE(testing_support::Exists(Path(kPending)));

  const Case kIdCases[] = {{"{}", 400, "change_id must be"},
                           {R"({"change_id":5})", 400, "change_id must be"},
                           {R"({"change_id":"nope"})", 404, "is waiting"}};
  for (const Case& c : kIdCases) {
    // Nothing is pending here, so both calls must refuse alike: 400 for an id that is missing or
    // no string, 404 for a well-formed one that matches no change.
    for (const Json::Value& answer : {Guard().Keep(c.body, ""), Guard().Revert(c.body, "")}) {
      EXPECT_EQ(host::HttpStatusOf(answer), c.code) << c.body;
      EXPECT_NE(answer["error"]["detail"].asString().find(c.detail_part), std::string::npos)
          << answer;
    }
  }
}

TEST_F(InterfaceGuardTest, AFurtherChangeKeepsTheConfirmedPreviousAndThePageCanRevert) {
  Guard().Start();
  const Json::Value first = Guard().Change(R"({"interface":"eth1"})", "");
  ASSERT_TRUE(first["success"].asBool()) << first;
  const Json::Value second = Guard().Change(R"({"interface":"eth0"})", "");
  ASSERT_TRUE(second["success"].asBool()) << second;
  // Not "eth1": that change was never kept, so a revert has to lead back to the last confirmed
  // interface.
  EXPECT_EQ(second["data"]["previous"], "all");
  EXPECT_NE(second["data"]["change_id"], first["data"]["change_id"]);
  EXPECT_EQ(Current(), "eth0");

  // The replaced change can no longer be kept.
  const std::string stale = R"({"change_id":)" + host::EncodeAnswer(first["data"]["change_id"]) + "}";
  // The refusal must also leave the second change waiting, since the revert below still finds it
  // by its own id.
  EXPECT_EQ(host::HttpStatusOf(Guard().Keep(stale, "")), 404);

  const Json::Value reverted = Guard().Revert(
      R"({"change_id":)" + host::EncodeAnswer(second["data"]["change_id"]) + "}", "");
  ASSERT_TRUE(reverted["success"].asBool()) << reverted;
  EXPECT_EQ(reverted["data"]["interface"], "all");
  EXPECT_EQ(Current(), "all");
  EXPECT_FALSE(testing_support::Exists(Path(kPending)));
  EXPECT_EQ(AuditRecords().back()["reason"], "page");
}

TEST_F(InterfaceGuardTest, NotKeptByTheDeadlineIsRevertedByTheServer) {
  // A pending file as a change with a short deadline leaves it (the request
  // itself allows no less than five seconds).
  Guard().Start();
  ASSERT_TRUE(Guard().Change(R"({"interface":"eth1"})", "")["success"].asBool());
  const Json::Value file = ParseJson(Read(kPending));
  guard_.reset();  // the server stops; the change stays on disk
  EXPECT_EQ(Current(), "eth1");
  Json::Value soon = file;
  // Far enough ahead for Start to return with the change still pending, as checked below, yet
  // short enough to wait for; a deadline already past would be handled inside Start.
  soon["deadline"] = Json::Int64(NowMs() + 300);
  Write(kPending, host::EncodeAnswer(soon));

  Guard().Start();
  host::PendingInterfaceChange pending;
  ASSERT_TRUE(Guard().Pending(&pending));
  EXPECT_EQ(pending.change_id, file["change_id"].asString());
  EXPECT_TRUE(WaitForInterface("all"));
  // The setting can read as restored before the guard has dropped its pending change, so this is
  // waited for separately, up to about a second.
  for (int i = 0; i < 100 && Guard().Pending(&pending); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Guard().Pending(&pending));
  EXPECT_FALSE(testing_support::Exists(Path(kPending)));
  EXPECT_EQ(AuditRecords().back()["reason"], "deadline");
}

TEST_F(InterfaceGuardTest, AnOverduePendingFileIsRevertedAtStart) {
  Guard().Start();
  ASSERT_TRUE(Guard().Change(R"({"interface":"bond0"})", "")["success"].asBool());
  Json::Value file = ParseJson(Read(kPending));
  guard_.reset();
  // One second in the past, so the change is already overdue when the new guard reads the file.
  file["deadline"] = Json::Int64(NowMs() - 1000);
  Write(kPending, host::EncodeAnswer(file));

  Guard().Start();
  EXPECT_EQ(Current(), "all");  // before Start returned, not later
  EXPECT_FALSE(testing_support::Exists(Path(kPending)));
  const Json::Value last = AuditRecords().back();
  EXPECT_EQ(last["action"], "revert");
  EXPECT_EQ(last["reason"], "start");
  EXPECT_EQ(last["outcome"], "success");
}

TEST_F(InterfaceGuardTest, AFailedRevertIsKeptAndTriedAgain) {
  Guard().Start();
  ASSERT_TRUE(Guard().Change(R"({"interface":"eth1"})", "")["success"].asBool());
  Json::Value file = ParseJson(Read(kPending));
  guard_.reset();
  file["deadline"] = Json::Int64(NowMs() - 1000);
  Write(kPending, host::EncodeAnswer(file));
  // Set after the change has gone through and before the new guard starts, so that it is the
  // revert that fails.
  SetFaults("QLIBCINFOSetKeyValue service_fw_target_interface\n");

  const int64_t before = NowMs();
  Guard().Start();
  EXPECT_EQ(Current(), "eth1");
  const Json::Value last = AuditRecords().back();
  EXPECT_EQ(last["outcome"], "failure");
  // A number here, where a successful record carries null.
  EXPECT_TRUE(last["code"].isInt()) << last;
  const Json::Value retried = ParseJson(Read(kPending));
  EXPECT_EQ(retried["change_id"], file["change_id"]);
  // The same change stays on file with its deadline moved on: from 1000 ms in the past to at least
  // kRetryMs after the time read before Start.
  EXPECT_GE(retried["deadline"].asInt64(), before + host::InterfaceGuard::kRetryMs);
}

TEST_F(InterfaceGuardTest, ARevertCountsOnlyWhenTheFirewallIsSeenBack) {
  // The stored setting goes back either way; the outcome recorded is what
  // the firewall's check after it saw, and a failure is tried again.
  struct Case {
    const char* fault;
    const char* outcome;
    const char* firewall;  // part of the record's firewall member
  };
  const Case kCases[] = {
      {"", "success", ""},  // the root's files: nothing to say of a firewall
      {"QIROFwSetBackRestore\n", "failure", "made to fail by the faults file"},
      {"QIROFwRepair\n", "failure", "made to fail by the faults file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fault);
    // The change below has to succeed in every row, so no fault may be active until the pending
    // file has been rewritten.
    SetFaults("");
    guard_.reset();
    Guard().Start();
    ASSERT_TRUE(Guard().Change(R"({"interface":"eth1"})", "")["success"].asBool());
    Json::Value file = ParseJson(Read(kPending));
    guard_.reset();
    file["deadline"] = Json::Int64(NowMs() - 1000);
    Write(kPending, host::EncodeAnswer(file));
    SetFaults(c.fault);
    Guard().Start();
    // Holds for the failing rows too: their faults hit the firewall steps, not the stored setting.
    EXPECT_EQ(Current(), "all");
    Json::Value revert;
    // audit_ keeps the records of earlier rows, so the last revert found is the one this row made.
    for (const Json::Value& r : AuditRecords()) {
      if (r["action"] == "revert") revert = r;
    }
    EXPECT_EQ(revert["outcome"], c.outcome) << revert;
    if (c.firewall[0] == '\0') {
      EXPECT_FALSE(revert.isMember("firewall")) << revert;
    } else {
      EXPECT_NE(revert["firewall"].asString().find(c.firewall), std::string::npos) << revert;
    }
    // The file must remain exactly when the outcome is a failure, as the retry depends on it. The
    // std::string makes this a comparison of text, not of pointers.
    EXPECT_EQ(testing_support::Exists(Path(kPending)), std::string(c.outcome) == "failure");
    SetFaults("");
    // The guard goes before the file, so it cannot act on the pending change or write it again; a
    // file left by a failing row would otherwise be taken up by the next row's first Start.
    guard_.reset();
    Remove(kPending);
  }
}

TEST_F(InterfaceGuardTest, AChangeWhoseFirewallStateCannotBeRecordedIsRefused) {
  // With this step failing, the change must be refused before anything is stored: the interface
  // still reads "all" and no pending file exists.
  SetFaults("QIROFwSetBackSave\n");
  Guard().Start();
  const Json::Value answer = Guard().Change(R"({"interface":"eth1"})", "");
  EXPECT_FALSE(answer["success"].asBool());
  EXPECT_NE(answer["error"]["detail"].asString().find("firewall's state cannot be recorded"),
            std::string::npos)
      << answer;
  EXPECT_EQ(Current(), "all");
  EXPECT_FALSE(testing_support::Exists(Path(kPending)));
}

TEST_F(InterfaceGuardTest, AnUnreadablePendingFileIsLeftAlone) {
  Write(kPending, "{not json");
  Guard().Start();
  host::PendingInterfaceChange pending;
  EXPECT_FALSE(Guard().Pending(&pending));
  // Neither deleted nor rewritten: the text stays byte for byte, and with no previous interface to
  // be read from it, nothing is pending and nothing is reverted.
  EXPECT_EQ(Read(kPending), "{not json");
  EXPECT_EQ(Current(), "all");
}

}  // namespace
