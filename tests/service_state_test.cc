// The recorded state of services without a program, read and changed within
// one request.
#include <gtest/gtest.h>

#include "qiro_request.h"
#include "qlib_service.h"
#include "test_support.h"

namespace {

class ServiceStateTest : public testing_support::RootTest {
 protected:
  // The status and the start setting as a listing reads them, -1 for a failed read.
  static std::pair<int, int> StatusAndRunKey(const char* id) {
    int status = 0;
    int run_key = 0;
    if (QLIBServiceStatusGet(id, &status) != 0) status = -1;
    if (QLIBServicecfgRunKeyGet(id, &run_key) != 0) run_key = -1;
    return {status, run_key};
  }
};

TEST_F(ServiceStateTest, ChangesWithinARequestAreReadBackAtOnce) {
  const QiroRequestScope scope("");
  ASSERT_EQ(StatusAndRunKey("ftpd"), std::make_pair(2, 2));
  struct Case {
    const char* what;
    int (*change)();
    std::pair<int, int> after;
  };
  const Case kCases[] = {
      {"start", [] { return QLIBServiceStart("ftpd", 1); }, {1, 1}},
      {"stop, setting kept", [] { return QLIBServiceStop("ftpd", 0); }, {2, 1}},
      {"setting", [] { return QLIBServiceStartSettingSet("ftpd", 2); }, {2, 2}},
      {"restart", [] { return QLIBServiceRestart("ftpd"); }, {1, 2}},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(c.change(), 0) << c.what;
    EXPECT_EQ(StatusAndRunKey("ftpd"), c.after) << c.what;
  }
}

TEST_F(ServiceStateTest, AStateThatCannotBeReadFailsEveryRead) {
  // A folder where the state file belongs cannot be read as one.
  Write("var/services/ftpd.state/x", "");
  const QiroRequestScope scope("");
  EXPECT_EQ(StatusAndRunKey("ftpd"), std::make_pair(-1, -1));
  EXPECT_EQ(StatusAndRunKey("ftpd"), std::make_pair(-1, -1));
  EXPECT_EQ(StatusAndRunKey("samba"), std::make_pair(1, 1));
}

}  // namespace
