// The no-wait mode: a lookup the parse cache answers from a trusted entry
// of the file's current version answers as ever; a miss, a changed file, a
// held lock or a write refuses at once, marks the attempt refused, and
// leaves nothing behind that a later lookup would take for the file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "file_io.h"
#include "last_error.h"
#include "no_wait.h"
#include "parsed_cache.h"
#include "qiro_request.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

class NoWaitTest : public testing_support::RootTest {
 protected:
  // The host name as one request reads it, in no-wait mode or not; "<fail>"
  // when the read fails.
  static std::string HostName(bool no_wait, bool* refused = nullptr) {
    const QiroRequestScope request("");
    if (no_wait) appliance::BeginNoWait();
    char value[64];
    const int r = QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0);
    const bool was_refused = no_wait && appliance::EndNoWait();
    if (refused != nullptr) *refused = was_refused;
    return r <= 0 ? "<fail>" : value;
  }
  // Past the granule within which a file's stamp is not trusted yet.
  static void LetStampsSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

TEST_F(NoWaitTest, AFreshCachedEntryAnswersWithoutWaiting) {
  LetStampsSettle();
  ASSERT_EQ(HostName(false), "testbox");
  const long parses = appliance::ParseCount();
  bool refused = true;
  EXPECT_EQ(HostName(true, &refused), "testbox");
  EXPECT_FALSE(refused);
  EXPECT_EQ(appliance::ParseCount(), parses);
}

TEST_F(NoWaitTest, AMissOrAChangedFileRefusesAndIsReadWhenWaitingIsFine) {
  // Never read yet: nothing to answer from.
  bool refused = false;
  EXPECT_EQ(HostName(true, &refused), "<fail>");
  EXPECT_TRUE(refused);
  EXPECT_EQ(QLIBCErrGet(), appliance::kErrWouldWait);
  EXPECT_EQ(HostName(false), "testbox");

  // A new version since the entry was made.
  LetStampsSettle();
  ASSERT_EQ(HostName(false), "testbox");
  Write("etc/qiroinfo.conf", "hostname=\"otherbox\"\n");
  refused = false;
  EXPECT_EQ(HostName(true, &refused), "<fail>");
  EXPECT_TRUE(refused);
  EXPECT_EQ(HostName(false), "otherbox");
  // Nothing of the refusals stays: outside the mode reads are as ever.
  EXPECT_FALSE(appliance::NoWait());
}

TEST_F(NoWaitTest, AHeldLockOrAWriteRefusesAtOnce) {
  const std::string lock_path = Path("var/lock/test.lock");
  appliance::FileLock held(lock_path);
  ASSERT_EQ(held.status(), 0);
  std::thread other([&] {
    appliance::BeginNoWait();
    const auto started = std::chrono::steady_clock::now();
    {
      const appliance::FileLock tried(lock_path);
      EXPECT_EQ(tried.status(), appliance::kErrWouldWait);
    }
    // Without the mode the lock would be waited for up to 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(appliance::NoWaitRefused());
    EXPECT_TRUE(appliance::EndNoWait());

    // A write changes nothing.
    appliance::BeginNoWait();
    EXPECT_EQ(appliance::ReplaceFile(Path("etc/qiroinfo.conf"), "hostname=\"x\"\n"),
              appliance::kErrWouldWait);
    EXPECT_TRUE(appliance::EndNoWait());
  });
  other.join();
  EXPECT_EQ(Read("etc/qiroinfo.conf").find("hostname=\"x\""), std::string::npos);
  // The same lock free: tried once, taken.
  std::thread free_lock([&] {
    appliance::BeginNoWait();
    const appliance::FileLock tried(Path("var/lock/other.lock"));
    EXPECT_EQ(tried.status(), 0);
    EXPECT_FALSE(appliance::EndNoWait());
  });
  free_lock.join();
}

TEST_F(NoWaitTest, ATryChecksAtMostItsShareOfFiles) {
  // One file more than a try checks, each cached and trusted.
  const int files = appliance::kNoWaitMaxSteps + 1;
  for (int i = 0; i < files; ++i) Write("etc/n" + std::to_string(i) + ".conf", "k=\"v\"\n");
  LetStampsSettle();
  const auto read_all = [&](bool no_wait, int* answered) {
    const QiroRequestScope request("");
    if (no_wait) appliance::BeginNoWait();
    *answered = 0;
    for (int i = 0; i < files; ++i) {
      char value[8];
      const std::string path = "/etc/n" + std::to_string(i) + ".conf";
      if (QLIBCFileGetKeyValue(path.c_str(), "k", value, sizeof(value), 0) > 0) ++*answered;
    }
    return no_wait && appliance::EndNoWait();
  };
  int answered = 0;
  EXPECT_FALSE(read_all(false, &answered));
  ASSERT_EQ(answered, files);
  EXPECT_TRUE(read_all(true, &answered));
  EXPECT_EQ(answered, appliance::kNoWaitMaxSteps);
  EXPECT_EQ(QLIBCErrGet(), appliance::kErrWouldWait);
}

}  // namespace
