// The last-error text: the operation, the path relative to the root and the
// reason of the latest failure on the calling thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>

#include "qlib_core.h"
#include "qlib_service.h"
#include "test_support.h"

namespace {

// Provokes failures of different kinds and compares the whole error text, so a changed operation
// name, path form or reason shows up. A table pairs a step that prepares the root with the call
// that must then fail, and one loop runs them all in a root set up anew. A second test checks that
// the text belongs to the thread that failed.
class LastErrorTest : public testing_support::RootTest {
 protected:
  // One service, "prog", that runs `exec` (a JSON array).
  void Services(const std::string& exec) {
    Write("usr/qiro/services.json",
          R"([{"id":"prog","display_name":"Prog","exec":)" + exec + "}]");
  }
};

TEST_F(LastErrorTest, TextNamesOperationPathAndReason) {
  char value[64];
  int status = 0;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<int()> call;
    const char* text;
  };
  const Case kCases[] = {
      {"fault", [this] { SetFaults("QLIBServiceEnum\n"); },
       [] {
         // The result is held in r so that the list can be freed before returning; freeing uses
         // the pointer as the call left it.
         QLIBSZLIST* list = QLIBCSzListAlloc(4);
         const int r = QLIBServiceEnum(&list);
         QLIBCSzListFree(list);
         return r;
       },
       "QLIBServiceEnum: made to fail by the faults file"},
      {"unknown service", [] {},
       [&] { return QLIBServiceStatusGet("nosuch", &status); },
       "QLIBServiceStatusGet nosuch: not found"},
      {"folder in place of a file",
       [this] {
         // A folder takes the file's name, so the path exists but is of the wrong type.
         Remove("etc/qiroinfo.conf");
         ASSERT_EQ(mkdir(Path("etc/qiroinfo.conf").c_str(), 0755), 0);
       },
       [&] { return QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, 64, 0); },
       "stat etc/qiroinfo.conf: not a regular file"},
      {"write beside a folder",
       [this] {
         // With etc a regular file, the write already fails at making the folder, before it
         // reaches the configuration file.
         Remove("etc");
         Write("etc", "a file where the folder should be\n");
       },
       [] { return QLIBCINFOSetKeyValue("alpha", "one"); },
       "mkdir etc: not a directory"},
      {"program that cannot run", [this] { Services(R"(["/nonexistent/program"])"); },
       [] { return QLIBServiceStart("prog", 1); },
       "exec /nonexistent/program: No such file or directory"},
      {"program that ends at once", [this] { Services(R"(["sh","-c","exit 3"])"); },
       [] { return QLIBServiceStart("prog", 1); },
       "start sh: exited with status 3 within 1000 ms"},
      {"log that cannot be opened",
       [this] {
         Services(R"(["true"])");
         // mkdir -p makes a folder under the log's own name, so opening it as a file fails.
         ASSERT_EQ(testing_support::Shell("mkdir -p '" + Path("var/log/services/prog.log") + "'"),
                   0);
       },
       [] { return QLIBServiceStart("prog", 1); },
       "open var/log/services/prog.log: Is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The framework sets the fixture up only once per test, so each case renews it by hand; the
    // last SetUp is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    c.prepare();
    EXPECT_LT(c.call(), 0);
    // The text is read straight after the failing call, since it describes the thread's latest
    // failure.
    EXPECT_STREQ(QLIBErrText(), c.text);
  }
}

TEST_F(LastErrorTest, TextIsPerThreadAndEmptyWithoutFailure) {
  int status = 0;
  EXPECT_LT(QLIBServiceStatusGet("nosuch", &status), 0);
  std::string other = "unset";
  // The join comes before other is read, and the new thread has made no failing call, so it must
  // see an empty text.
  std::thread([&] { other = QLIBErrText(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_STRNE(QLIBErrText(), "");
}

}  // namespace
