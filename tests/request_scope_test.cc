// The request scopes the host opens through qiro_request.h: the language the
// libraries answer in, nesting, the file snapshot, the root and the texts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "qiro_request.h"
#include "qiro_ui.h"
#include "qlib_core.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

class RequestScopeTest : public testing_support::RootTest {
 protected:
  // The language the libraries serve the calling thread in now.
  static std::string Served() {
    QIRO_CGI_ENV env;
    memset(&env, 0, sizeof(env));
    if (!QiroCgiInit("/usr/qiro/qiroman/webman", &env)) return "<fail>";
    return QiroCgiGetLang(&env);
  }
  static std::string Hostname() {
    char value[64];
    const int r = QLIBCFileGetKeyValue("/etc/qiroinfo.conf", "hostname", value, sizeof(value), 0);
    return r > 0 ? value : "<none>";
  }
};

TEST_F(RequestScopeTest, ScopesNestAndAnOuterEndClosesTheInnerOnes) {
  Write("etc/qiroinfo.conf", "hostname=\"testbox\"\nlanguage=\"de\"\n");
  ASSERT_EQ(Served(), "de");
  const int outer = QiroRequestBegin("en", 2);
  ASSERT_GT(outer, 0);
  EXPECT_EQ(Served(), "en");
  const int inner = QiroRequestBegin("de", 2);
  ASSERT_GT(inner, outer);
  EXPECT_EQ(Served(), "de");
  QiroRequestEnd(inner);
  EXPECT_EQ(Served(), "en");
  const int inner_again = QiroRequestBegin("", 0);
  EXPECT_EQ(Served(), "de") << "no language asked: the appliance's own";
  QiroRequestEnd(outer);
  EXPECT_EQ(Served(), "de");
  // Handles no longer open, or never handed out, change nothing.
  const int fresh = QiroRequestBegin("en", 2);
  QiroRequestEnd(inner_again);
  QiroRequestEnd(0);
  QiroRequestEnd(-3);
  EXPECT_EQ(Served(), "en");
  QiroRequestEnd(fresh);
}

TEST_F(RequestScopeTest, TheLanguageIsTheGivenBytesExactly) {
  Write("etc/qiroinfo.conf", "language=\"en\"\n");
  struct Case {
    std::string lang;
    const char* served;
  };
  const Case kCases[] = {
      {"de", "de"},
      {"de\0"s, "en"},     // a NUL is part of the code, which is then no code
      {"de-XX", "en"},     // a code without texts is served as "en"
      {"../de", "en"},
  };
  for (const Case& c : kCases) {
    const QiroRequestScope scope(c.lang);
    EXPECT_EQ(Served(), c.served) << c.lang;
  }
}

TEST_F(RequestScopeTest, FilesAreASnapshotWithinARequest) {
  {
    const QiroRequestScope scope("");
    ASSERT_EQ(Hostname(), "testbox");
    ASSERT_EQ(testing_support::Shell("printf 'hostname=\"nextbox\"\\n' > '" +
                                     Path("etc/qiroinfo.conf") + "'"),
              0);
    EXPECT_EQ(Hostname(), "testbox");
  }
  const QiroRequestScope next("");
  EXPECT_EQ(Hostname(), "nextbox");
}

TEST_F(RequestScopeTest, RootAndTextsAreAnsweredAsTheLibrariesSeeThem) {
  char small[4] = "xyz";
  EXPECT_EQ(QiroSystemRoot(small, sizeof(small)), root_.size());
  EXPECT_STREQ(small, "xyz") << "a root that does not fit is not written";
  std::string buffer(root_.size() + 1, 'x');
  ASSERT_EQ(QiroSystemRoot(&buffer[0], buffer.size()), root_.size());
  EXPECT_STREQ(buffer.c_str(), root_.c_str());

  EXPECT_EQ(QiroUiHasTexts("de", 2), 1);
  EXPECT_EQ(QiroUiHasTexts("fr", 2), 0);
  EXPECT_EQ(QiroUiHasTexts("de\0"s.data(), 3), 0);
  EXPECT_EQ(QiroUiHasTexts(nullptr, 0), 0);
}

}  // namespace
