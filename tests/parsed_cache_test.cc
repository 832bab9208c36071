// The parse cache sees every change made by another process at the next
// request, without checking files on each lookup.
#include <gtest/gtest.h>

#include <string>

#include "parsed_cache.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

class ParsedCacheTest : public testing_support::RootTest {
 protected:
  // The key's value in the root's `file` as one request sees it.
  std::string Get(const char* file, const char* key = "hostname") {
    appliance::RequestSnapshot request;
    return GetInRequest(file, key);
  }
  std::string GetInRequest(const char* file, const char* key = "hostname") {
    char value[64];
    const int r = QLIBCFileGetKeyValue(file, key, value, sizeof(value), 0);
    if (r < 0) return "<fail>";
    return r == 0 ? "<none>" : value;
  }
  // A change made by another process, as an editor or a shell would.
  void ShellIn(const std::string& command) {
    ASSERT_EQ(testing_support::Shell("cd '" + root_ + "' && " + command), 0);
  }
};

TEST_F(ParsedCacheTest, ChangesByAnotherProcessAreSeenByTheNextRequest) {
  struct Case {
    const char* name;
    const char* file;
    const char* before;
    const char* change;
    const char* after;
  };
  const Case kCases[] = {
      // Same size, same second: no stamp could tell these apart.
      {"rewrite in place", "/etc/qiroinfo.conf", "testbox",
       "printf 'hostname=\"nextbox\"\\n' > etc/qiroinfo.conf", "nextbox"},
      {"rename over", "/etc/qiroinfo.conf", "testbox",
       "printf 'hostname=\"renamed\"\\n' > etc/t && mv etc/t etc/qiroinfo.conf", "renamed"},
      {"removal", "/etc/qiroinfo.conf", "testbox", "rm etc/qiroinfo.conf", "<none>"},
      {"creation", "/etc/new.conf", "<none>", "printf 'hostname=\"new\"\\n' > etc/new.conf",
       "new"},
      {"creation in a new folder", "/etc/a/b/c.conf", "<none>",
       "mkdir -p etc/a/b && printf 'hostname=\"deep\"\\n' > etc/a/b/c.conf", "deep"},
      {"folder replaced", "/etc/qiroinfo.conf", "testbox",
       "mkdir e2 && printf 'hostname=\"moved\"\\n' > e2/qiroinfo.conf && mv etc etc.old && "
       "mv e2 etc",
       "moved"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    EXPECT_EQ(Get(c.file), c.before);
    EXPECT_EQ(Get(c.file), c.before);
    ShellIn(c.change);
    EXPECT_EQ(Get(c.file), c.after);
  }
}

TEST_F(ParsedCacheTest, FileInANewFolderStaysWatchedAfterItsCreation) {
  EXPECT_EQ(Get("/var/x/y.conf"), "<none>");
  ShellIn("mkdir -p var/x && printf 'hostname=\"one\"\\n' > var/x/y.conf");
  EXPECT_EQ(Get("/var/x/y.conf"), "one");
  // Now a change inside the new folder, which only its own watch reports.
  ShellIn("printf 'hostname=\"two\"\\n' > var/x/y.conf");
  EXPECT_EQ(Get("/var/x/y.conf"), "two");
}

TEST_F(ParsedCacheTest, RequestIsASnapshotButSeesItsOwnWritesAtOnce) {
  appliance::RequestSnapshot request;
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "testbox");
  ShellIn("printf 'hostname=\"outside\"\\n' > etc/qiroinfo.conf");
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "testbox");  // taken in at the next request
  ASSERT_EQ(QLIBCINFOSetKeyValue("alpha", "mine"), 0);
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf", "alpha"), "mine");
  EXPECT_EQ(GetInRequest("/etc/qiroinfo.conf"), "outside");  // the write read the file anew
}

TEST_F(ParsedCacheTest, UnchangedFilesAreNotParsedAgain) {
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  const long parses = appliance::ParseCount();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  EXPECT_EQ(appliance::ParseCount(), parses);
  ShellIn("touch etc/qiroinfo.conf");  // a change of the file's times counts as a change
  EXPECT_EQ(Get("/etc/qiroinfo.conf"), "testbox");
  EXPECT_EQ(appliance::ParseCount(), parses + 1);
}

}  // namespace
