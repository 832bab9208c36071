// The activity record: what each state-changing call leaves in the log,
// rotation, and reading after a writer was killed mid-append.
#include "activity_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "test_support.h"
#include "web_request.h"

namespace {

using testing_support::ReadText;

// Gives each test the modules loaded from QIRO_MODULE_PATH on top of what RootTest prepares.
class ActivityLogTest : public testing_support::RootTest {
 protected:
  void SetUp() override {
    // The base set-up runs first. The assertion after it stops a test whose module did not load.
    RootTest::SetUp();
    std::string error;
    ASSERT_TRUE(modules_.Load({QIRO_MODULE_PATH}, &error)) << error;
  }
  // Answers `body` as `role` by POST through a pipeline that records it, as
  // the server's does.
  Json::Value Post(host::ActivityLog* log, host::EventHub* hub, host::Role role,
                   const std::string& body) {
    // Recorder and pipeline are made anew for each call; what carries over between calls is the
    // log and the hub of the caller.
    host::ActivityRecorder recorder(log, hub);
    const host::CallPipeline pipeline(modules_, {&recorder});
    host::Origin origin;
    origin.checked = true;
    origin.role = role;
    origin.client = "127.0.0.1";
    return host::AnswerJsonBody(pipeline, body, "", origin).body;
  }
  host::ModuleSet modules_;
};

// The padding makes each entry longer than 150 bytes, which lets the rotation test reach its size
// limit after a few of them.
Json::Value Entry(int n) {
  Json::Value entry;
  entry["n"] = n;
  entry["pad"] = std::string(150, 'x');
  return entry;
}

TEST_F(ActivityLogTest, SuccessFailureAndRefusalAreRecordedAndPublished) {
  host::ActivityLog log(host::ActivityLog::DefaultPath());
  host::EventHub hub;
  auto subscription = hub.Subscribe("");
  // Makes the start of ftpd fail, so that the admin's permitted call is recorded as a failure with
  // a code and the failed service. The fault is cleared before the next call.
  SetFaults("QLIBServiceStart ftpd\n");
  const std::string start_ftpd = R"({"api":"QIRO.Core.Service","version":1,"method":"control",
      "params":{"service":[{"service_id":"ftpd","action":"start"}]}})";
  Post(&log, &hub, host::Role::kAdmin, start_ftpd);
  SetFaults("");
  Post(&log, &hub, host::Role::kAdmin, R"({"api":"QIRO.Core.Service.Conf","version":1,
      "method":"set","params":{"service_fw_target_interface":"eth1"}})");
  // Changes and refusals are kept apart and read back in the order of
  // their times, to the millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Post(&log, &hub, host::Role::kViewer, start_ftpd);
  // Reads change nothing and leave no entry.
  Post(&log, &hub, host::Role::kAdmin, R"({"api":"QIRO.Core.Service","version":1,"method":"get"})");

  // Four calls were made, but the last only reads, so three entries are expected although up to
  // 100 are asked for.
  const std::vector<Json::Value> entries = log.Newest(100);
  ASSERT_EQ(entries.size(), 3u) << Read("var/log/webapi-activity.jsonl");
  struct Expected {
    const char* role;
    const char* method;
    const char* outcome;
    Json::Value code;
    Json::Value failed;
  };
  Json::Value ftp_failed(Json::arrayValue);
  // The entry names the failed service by its display name, not by the identifier "ftpd" sent in
  // the request.
  ftp_failed.append("FTP Server");
  const Expected kExpected[] = {  // newest first
      {"viewer", "control", "refused", Json::Value(403), Json::Value(Json::arrayValue)},
      {"admin", "set", "success", Json::Value(), Json::Value(Json::arrayValue)},
      {"admin", "control", "failure", Json::Value(2505), ftp_failed},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json::Value& e = entries[i];
    EXPECT_EQ(e["role"].asString(), kExpected[i].role) << i;
    EXPECT_EQ(e["method"].asString(), kExpected[i].method) << i;
    EXPECT_EQ(e["outcome"].asString(), kExpected[i].outcome) << i;
    EXPECT_EQ(e["code"], kExpected[i].code) << i;
    EXPECT_EQ(host::EncodeAnswer(e["failed"]), host::EncodeAnswer(kExpected[i].failed)) << i;
    EXPECT_EQ(e["client"].asString(), "127.0.0.1");
    EXPECT_EQ(e["version"].asInt(), 1);
    // A time like 2026-12-24T01:02:03.456Z has 24 characters, so this also holds the milliseconds
    // and the Z in place.
    EXPECT_EQ(e["time"].asString().size(), 24u) << e["time"].asString();
  }
  // The refusal keeps what it tried, small as it is, in a file of its own.
  EXPECT_EQ(entries[0]["request"]["service"][0]["service_id"].asString(), "ftpd");
  // What was sent as "params" is stored under "request".
  EXPECT_FALSE(entries[0].isMember("params"));
  EXPECT_NE(Read("var/log/webapi-activity-refused.jsonl").find("\"viewer\""), std::string::npos);
  EXPECT_EQ(Read("var/log/webapi-activity.jsonl").find("\"viewer\""), std::string::npos);
  EXPECT_EQ(entries[1]["request"]["service_fw_target_interface"].asString(), "eth1");
  // The refused start never ran.
  EXPECT_EQ(Read("var/services/ftpd.state").find("status=\"1\""), std::string::npos);

  std::vector<host::Event> events;
  subscription->Take(&events);
  ASSERT_EQ(events.size(), 3u);
  // Events arrive oldest first while `entries` is newest first, so event 0 matches entry 2. Each
  // event must carry the same content as the logged entry.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, "activity");
    EXPECT_EQ(testing_support::ParseJson(events[i].data), entries[2 - i]);
  }
}

TEST_F(ActivityLogTest, RotationKeepsThreeGenerationsAndReadsAcrossThem) {
  const std::string path = Path("var/log/a.jsonl");
  host::ActivityLog log(path, /*max_bytes=*/1000);
  // With over 150 bytes each, at most six entries fit in 1000 bytes. Three files hold at most 18
  // of the 40, so the oldest must have been dropped, and no fourth file may appear.
  for (int n = 0; n < 40; ++n) ASSERT_EQ(log.Append(Entry(n)), 0);
  for (const std::string& file : {path, path + ".1", path + ".2"}) {
    ASSERT_TRUE(testing_support::Exists(file)) << file;
    EXPECT_LE(ReadText(file).size(), 1000u) << file;
  }
  EXPECT_FALSE(testing_support::Exists(path + ".3"));
  const std::vector<Json::Value> entries = log.Newest(500);
  // Ten is more than one file can hold, so this passes only if the read goes on into the older
  // generations.
  ASSERT_GE(entries.size(), 10u);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Counting down from 39 without a gap shows that no entry is lost or repeated where one file
    // ends and the next begins.
    EXPECT_EQ(entries[i]["n"].asInt(), 39 - static_cast<int>(i));
  }
  EXPECT_EQ(log.Newest(3).size(), 3u);
  EXPECT_EQ(log.Newest(3)[0]["n"].asInt(), 39);
}

TEST_F(ActivityLogTest, AWriterKilledMidAppendLeavesOnlyWholeLines) {
  const std::string path = Path("var/log/a.jsonl");
  // A fixed seed repeats the same series of delays, 5 to 24 ms, though where each kill lands still
  // depends on scheduling.
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      host::ActivityLog writer(path);
      // The child never leaves this loop, so it cannot run on into the rest of the test. The round
      // number keeps the values of different writers apart.
      for (int n = 0;; ++n) writer.Append(Entry(round * 1000000 + n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 20));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the writer is gone, so that two rounds never write at once and no zombie is
    // left.
    waitpid(child, &status, 0);
  }
  // A crash that tore a line (what a lost power supply leaves).
  testing_support::Shell("printf '{\"n\":-1,\"pad\":\"xx' >> '" + path + "'");
  host::ActivityLog log(path);
  // The torn text has no line end. The new entry must still be readable, so it may not be joined
  // to that text.
  ASSERT_EQ(log.Append(Entry(-2)), 0);

  const std::string content = ReadText(path);
  const size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  const std::vector<Json::Value> entries = log.Newest(1000000);
  // Each ended line is either an entry or skipped. The sum compares with `path` alone, so it holds
  // only while the log has not rotated. One skipped line in all means that the eight kills left
  // none torn; the single one is the line written by hand.
  EXPECT_EQ(entries.size() + log.SkippedLines(), lines);
  EXPECT_EQ(log.SkippedLines(), 1u);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0]["n"].asInt(), -2);
  for (const Json::Value& entry : entries) EXPECT_TRUE(entry["n"].isInt());
  // Reported once, however often it is read.
  log.Newest(10);
  EXPECT_EQ(log.SkippedLines(), 1u);
}

TEST_F(ActivityLogTest, ReadsFromTheEndAcrossBlocksAndSkipsLinesNoEntryCouldBe) {
  // Entries of many sizes, so that lines start and end on every side of the
  // reader's block boundaries, around one line longer than any entry.
  const std::string path = Path("var/log/a.jsonl");
  // 64 << 20 is 67108864 bytes, far above the roughly one megabyte written, so no rotation
  // interferes.
  host::ActivityLog log(path, /*max_bytes=*/64 << 20);
  std::mt19937 random(11);
  std::vector<int> written;
  for (int n = 0; n < 300; ++n) {
    // Number 150 is never logged; the overlong line stands in its place. That leaves 299 entries,
    // 150 before it and 149 after.
    if (n == 150) {
      testing_support::Shell("head -c 200000 /dev/zero | tr '\\0' x >> '" + path + "'; echo >> '" +
                             path + "'");
      continue;
    }
    Json::Value entry;
    entry["n"] = n;
    entry["pad"] = std::string(random() % 3000, 'p');
    ASSERT_EQ(log.Append(entry), 0);
    written.push_back(n);
  }
  // The limits sit around the long line: 149 is met by the entries after it, while 150 needs entry
  // 149 from beyond it. 299 takes all there are, and 500 asks for more than exist.
  for (size_t limit : {1u, 7u, 149u, 150u, 299u, 500u}) {
    const std::vector<Json::Value> entries = log.Newest(limit);
    ASSERT_EQ(entries.size(), std::min(limit, written.size())) << limit;
    for (size_t i = 0; i < entries.size(); ++i) {
      // `written` is oldest first, so it is indexed from its end: i = 0 is number 299, i = 148 is
      // 151 and i = 149 is 149.
      ASSERT_EQ(entries[i]["n"].asInt(), written[written.size() - 1 - i]) << limit << " " << i;
    }
  }
  // Several of the reads above passed the long line, yet it counts once.
  EXPECT_EQ(log.SkippedLines(), 1u);
}

}  // namespace
