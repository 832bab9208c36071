// The key-value system configuration, etc/qiroinfo.conf.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "key_value_file.h"
#include "qiro_ui.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

// Drives the key-value configuration through the C calls that set and read one key, and checks
// both the value read back and the exact text left in the file. Get folds the read call's outcomes
// into one string, so a test can compare a value, an absence and a failure in the same way.
// WellFormed judges the syntax of the whole file after writes that escape characters or run in
// parallel.
class KeyValueFileTest : public testing_support::RootTest {
 protected:
  // The value of `key`, or "<none>" / "<fail>".
  std::string Get(const char* key, int size = 1024) {
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    const int r = QLIBCFileGetKeyValue("/etc/qiroinfo.conf", key, buffer.data(), size, 0);
    if (r < 0) return "<fail>";
    // Zero covers both a key that is absent and one whose value is empty, so the two cannot be
    // told apart here.
    if (r == 0) return "<none>";
    return buffer.data();
  }
  std::string Conf() { return Read("etc/qiroinfo.conf"); }
};

// Every line blank, a comment, or key="value" with only \" and \\ escapes.
bool WellFormed(const std::string& text) {
  // A backslash is accepted only together with the quote or backslash after it, so a bare inner
  // quote or a lone backslash makes the line fail.
  static const std::regex kLine(R"(^(\s*|#.*|[A-Za-z0-9_.-]+="([^"\\]|\\["\\])*")$)");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, kLine)) return false;
  }
  // getline gives the same last line with or without its newline, so a missing final newline has
  // to be looked for separately.
  return text.empty() || text.back() == '\n';
}

TEST_F(KeyValueFileTest, MissingKeyGivesZeroAndValuesRoundTrip) {
  EXPECT_EQ(Get("nothing"), "<none>");
  EXPECT_EQ(QLIBCINFOSetKeyValue("alpha", "one"), 0);
  EXPECT_EQ(QLIBCINFOSetKeyValue("beta.x-y_z", "two words"), 0);
  EXPECT_EQ(QLIBCINFOSetKeyValue("alpha", "uno"), 0);
  EXPECT_EQ(Get("alpha"), "uno");
  EXPECT_EQ(Get("beta.x-y_z"), "two words");
  EXPECT_EQ(Get("hostname"), "testbox");
  // Replaced where it stands; comments and other lines kept.
  EXPECT_EQ(Conf(), "# System configuration of the test appliance\nhostname=\"testbox\"\n"
                    "alpha=\"uno\"\nbeta.x-y_z=\"two words\"\n");
  QiroConf conf;
  EXPECT_EQ(conf.Info("alpha", "dflt"), "uno");
  EXPECT_EQ(conf.Info("missing", "dflt"), "dflt");
}

TEST_F(KeyValueFileTest, QuotesAndBackslashesAreEscaped) {
  const std::string value = R"(say "hi" \ back\\slash)";
  EXPECT_EQ(QLIBCINFOSetKeyValue("q", value.c_str()), 0);
  // Each quote gains one backslash and each backslash is doubled, so the pair in back\\slash is
  // stored as four.
  EXPECT_NE(Conf().find(R"(q="say \"hi\" \\ back\\\\slash")"), std::string::npos);
  EXPECT_EQ(Get("q"), value);
  EXPECT_TRUE(WellFormed(Conf()));
}

TEST_F(KeyValueFileTest, RefusedValuesAndKeysLeaveTheFileUnchanged) {
  const std::string before = Conf();
  for (const char* value : {"a\nb", "a\rb"}) EXPECT_LT(QLIBCINFOSetKeyValue("k", value), 0);
  for (const char* key : {"", "a b", "a=b", "k\"", "ä"}) EXPECT_LT(QLIBCINFOSetKeyValue(key, "v"), 0);
  EXPECT_LT(QLIBCINFOSetKeyValue(nullptr, "v"), 0);
  EXPECT_EQ(QLIBCErrGet(), 0x0004);
  EXPECT_EQ(Conf(), before);
  // A C string would end at the NUL, so this value can only be passed as a std::string of explicit
  // length 3, through WriteKeyValues.
  EXPECT_NE(appliance::WriteKeyValues(Path("etc/qiroinfo.conf"), {{"k", std::string("a\0b", 3)}}), 0);
  EXPECT_EQ(Conf(), before);
}

TEST_F(KeyValueFileTest, MissingFileHoldsNoKeysAndFirstWriteCreatesIt) {
  // The whole folder goes, so the first write has to create etc as well as the file.
  Remove("etc");
  EXPECT_EQ(Get("hostname"), "<none>");
  EXPECT_EQ(QLIBCINFOSetKeyValue("k", "v"), 0);
  EXPECT_EQ(Conf(), "k=\"v\"\n");
}

TEST_F(KeyValueFileTest, EmptyValueCountsAsNoneAndLongValueFails) {
  Write("etc/qiroinfo.conf", "empty=\"\"\nlong=\"" + std::string(10, 'x') + "\"\nbad=\"x\ngarbage line\n");
  EXPECT_EQ(Get("empty"), "<none>");
  QiroConf conf;
  EXPECT_EQ(conf.Info("empty", "d"), "d");
  // Ten characters and the terminating NUL just fit in 11 bytes; with 10 the call fails instead of
  // cutting the value short.
  EXPECT_EQ(Get("long", 11), "xxxxxxxxxx");
  EXPECT_EQ(Get("long", 10), "<fail>");
  EXPECT_EQ(QLIBCErrGet(), 0x0006);
  EXPECT_EQ(Get("bad"), "<none>");
  // Lines that do not parse are kept as they stand.
  EXPECT_EQ(QLIBCINFOSetKeyValue("new", "1"), 0);
  EXPECT_NE(Conf().find("bad=\"x\ngarbage line\n"), std::string::npos);
}

// Eight processes add 40 keys each to one file, 320 in all. A writer that saved an outdated copy
// would drop another's key, which the final read of every key would show.
TEST_F(KeyValueFileTest, ConcurrentWriterProcessesLoseNoKey) {
  constexpr int kWriters = 8;
  constexpr int kKeys = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "w" + std::to_string(w) + "_k" + std::to_string(k);
        failures += QLIBCINFOSetKeyValue(key.c_str(), key.c_str()) < 0;
      }
      // _exit keeps the child from returning into the test framework and from running the exit
      // handlers and flushing the stdio buffers it inherited from the parent.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = Conf();
  EXPECT_TRUE(WellFormed(text));
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "w" + std::to_string(w) + "_k" + std::to_string(k);
      EXPECT_EQ(Get(key.c_str()), key);
    }
  }
  EXPECT_EQ(Get("hostname"), "testbox");
}

}  // namespace
