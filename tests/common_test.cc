// The common helpers of the host and the stand-in: strict JSON, text checks
// and file helpers, each reporting failures as FileError.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_util.h"
#include "json_strict.h"
#include "text_check.h"

namespace {

using namespace std::string_literals;

TEST(JsonStrictTest, AcceptsOneValueAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case kCases[] = {
      {R"({"a":[1,"x",true,null]})", true},
      {"\"bare\"", true},
      {"7", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {"// note\n{}", false},
      {R"({"a":1,})", false},
      {R"({"a":1,"a":2})", false},
      {"", false},
      {std::string(199, '[') + std::string(199, ']'), true},
      {std::string(100000, '['), false},  // the depth limit, not a crash
  };
  // The two nesting cases sit on either side of the limit of 200 levels: 199 arrays inside one
  // another are read, 100000 opening brackets are refused.
  for (const Case& c : kCases) {
    Json::Value value;
    // Only the first 40 characters go into a failure message, or the deep nesting case would print
    // 100000 brackets.
    EXPECT_EQ(qiro::ParseJsonStrict(c.text, &value), c.ok) << c.text.substr(0, 40);
  }
}

// A thread parses with the same reader again and again: whatever a parse
// ends with (a value, an error, the depth limit's exception) must leave
// nothing to the next. Each text read alone on a thread of its own is the
// reference.
TEST(JsonStrictTest, ReadsEachTextAsAloneWhateverCameBefore) {
  const std::string kTexts[] = {
      R"({"a":1,})", std::string(100000, '['), R"({"a":[1,"x",{"b":null}]})", "",
      R"({"a":1} x)", "\"bare\"", R"({"a":1,"a":2})", "[1,2"};
  // Result and payload become one string, so a single comparison covers both. The different
  // prefixes keep a parsed value from ever equaling an error message.
  const auto read = [](const std::string& text) {
    Json::Value value;
    std::string error;
    const bool ok = qiro::ParseJsonStrict(text, &value, &error);
    return ok ? "value " + value.toStyledString() : "error " + error;
  };
  std::vector<std::string> alone;
  for (const std::string& text : kTexts) {
    // A new thread has parsed nothing before, so its answer serves as the reference. Joining at
    // once keeps alone[i] in step with kTexts[i] and lets the threads append to the vector without
    // a lock.
    std::thread([&] { alone.push_back(read(text)); }).join();
  }
  // All these reads share the test's own thread. The second round also puts the first text right
  // after the last one, the unclosed "[1,2".
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < alone.size(); ++i) EXPECT_EQ(read(kTexts[i]), alone[i]) << i;
  }
  // rfind with position 0 is a prefix test, so the exact column stays open. Indices 0 and 1 are
  // the trailing comma and the deep nesting, so reordering kTexts breaks these two checks.
  EXPECT_EQ(alone[0].rfind("error line 1, column ", 0), 0u) << alone[0];
  EXPECT_EQ(alone[1], "error nested deeper than 200 levels");
}

TEST(TextCheckTest, Utf8IsWellFormedOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The s suffix keeps the text's full length of three bytes; a plain literal would end at the NUL
  // and test only "a".
  const Case kCases[] = {
      {"", true},
      {"plain", true},
      {"gr\xC3\xBC\xC3\x9F", true},   // ü ß
      {"\xE2\x82\xAC", true},         // €
      {"\xF0\x9F\x98\x80", true},     // U+1F600
      {"a\0b"s, true},
      {"\xC0\x80", false},            // overlong NUL
      {"\xE0\x80\xAF", false},        // overlong '/'
      {"\xED\xA0\x80", false},        // a surrogate
      {"\xF4\x90\x80\x80", false},    // above U+10FFFF
      {"\xC3", false},                // cut short
      {"\x80", false},                // a lone continuation
      {"\xE2\x28\xA1", false},        // a bad continuation
  };
  for (const Case& c : kCases) EXPECT_EQ(qiro::ValidUtf8(c.text), c.ok) << c.text;
}

TEST(TextCheckTest, LanguageCodesHaveTheirForm) {
  struct Case {
    std::string lang;
    bool ok;
  };
  // The cases mark the length limits: eight characters after the hyphen pass, while nine, one or
  // none fail. The last text is three characters long, so a check that stopped at the NUL would
  // see a valid "de".
  const Case kCases[] = {
      {"de", true},      {"yue", true},    {"pt-BR", true},  {"zh-Hant", true},
      {"en-12345678", true},
      {"", false},       {"d", false},     {"deut", false},  {"DE", false},
      {"de-", false},    {"de-X", false},  {"de-123456789", false},
      {"de_DE", false},  {"de-B R", false}, {"../de", false}, {"de\0"s, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(qiro::ValidLanguageCode(c.lang), c.ok) << c.lang;
}

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qiro-common-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }
  // Reads without the helpers under test. A path that cannot be opened gives an empty string, just
  // as an empty file does.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
};

TEST_F(FileUtilTest, FailuresNameTheCallThePathAndErrno) {
  std::string content = "left";
  qiro::FileError failure = qiro::ReadFile(dir_ + "/missing", &content);
  EXPECT_EQ(failure.error, ENOENT);
  EXPECT_STREQ(failure.operation, "open");
  EXPECT_EQ(failure.path, dir_ + "/missing");
  EXPECT_EQ(failure.reason, nullptr);

  failure = qiro::ReadFile(dir_, &content);  // a folder opens but does not read
  EXPECT_EQ(failure.error, EISDIR);
  EXPECT_STREQ(failure.operation, "read");

  // A FIFO with no writer: a blocking open would wait for one for ever.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  failure = qiro::ReadFile(dir_ + "/fifo", &content);
  EXPECT_EQ(failure.error, EINVAL);
  EXPECT_STREQ(failure.reason, "not a regular file");

  ASSERT_FALSE(qiro::ReplaceFile(dir_ + "/plain", "x").failed());
  failure = qiro::MakeDirs(dir_ + "/plain/below/deeper");
  EXPECT_EQ(failure.error, ENOTDIR);
  EXPECT_STREQ(failure.operation, "mkdir");
  EXPECT_EQ(failure.path, dir_ + "/plain");
  EXPECT_STREQ(failure.reason, "not a directory");

  failure = qiro::ReplaceFile(dir_ + "/plain/inside", "x");
  EXPECT_EQ(failure.error, ENOTDIR);
  EXPECT_EQ(failure.path, dir_ + "/plain");
}

TEST_F(FileUtilTest, ReplaceMakesFoldersKeepsTheModeAndRemovesDeadWritersTemporaries) {
  const std::string path = dir_ + "/a/b/state.json";
  ASSERT_FALSE(qiro::ReplaceFile(path, "first", 0600).failed());
  // What a writer that crashed left, and what a live one (pid 1) is writing.
  const std::string dead = dir_ + "/a/b/.state.json.tmp-999999999";
  // Pid 999999999 is above the highest pid Linux hands out, so it has no process, while pid 1
  // exists as long as the system runs. The number at the end of the name is all that tells the two
  // files apart.
  const std::string live = dir_ + "/a/b/.state.json.tmp-1";
  // Each unnamed stream is destroyed at the end of its statement, so the text is on file before
  // the next ReplaceFile looks at the folder.
  std::ofstream(dead) << "half";
  std::ofstream(live) << "busy";
  ASSERT_FALSE(qiro::ReplaceFile(path, "second\n", 0600).failed());

  std::string content;
  ASSERT_FALSE(qiro::ReadFile(path, &content).failed());
  EXPECT_EQ(content, "second\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access(dead.c_str(), F_OK), 0);
  EXPECT_EQ(Slurp(live), "busy");
  EXPECT_EQ(qiro::DirName(path), dir_ + "/a/b");
  EXPECT_EQ(qiro::DirName("/top"), "/");
  EXPECT_EQ(qiro::DirName("bare"), ".");
}

TEST_F(FileUtilTest, ALockExcludesOthersUntilReleased) {
  const std::string path = dir_ + "/lock/state.lock";
  // Whether another descriptor could take the lock now.
  const auto free_now = [&]() {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  };
  {
    const qiro::FileLock lock(path);
    ASSERT_FALSE(lock.failure().failed());
    EXPECT_FALSE(free_now());
    // A second holder waits no longer than it was told to.
    const auto started = std::chrono::steady_clock::now();
    const qiro::FileLock waiting(path, 200);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(waiting.failure().error, ETIMEDOUT);
    EXPECT_STREQ(waiting.failure().operation, "lock");
    EXPECT_NE(waiting.failure().reason, nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  EXPECT_TRUE(free_now());
  {
    // One let go during the wait is taken.
    auto holder = std::make_unique<qiro::FileLock>(path);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      holder.reset();
    });
    const qiro::FileLock next(path, 5000);
    release.join();
    EXPECT_FALSE(next.failure().failed());
  }

  ASSERT_FALSE(qiro::ReplaceFile(dir_ + "/plain", "x").failed());
  const qiro::FileLock refused(dir_ + "/plain/state.lock");
  EXPECT_EQ(refused.failure().error, ENOTDIR);
  EXPECT_STREQ(refused.failure().operation, "mkdir");
}

}  // namespace
