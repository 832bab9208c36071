// The host's view of the appliance, asked through qiro_request.h.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "appliance_seam.h"

namespace {

// Sets QIRO_ROOT to one value after another and checks that the root comes back without trailing
// slashes, and that a path is joined to it by exactly one slash whether or not the path begins
// with one.
TEST(ApplianceSeamTest, RootOfAnyLengthAndPathsUnderIt) {
  const char* before = getenv("QIRO_ROOT");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = before != nullptr ? before : "";
  struct Case {
    std::string variable;
    std::string root;
  };
  const std::string deep = "/srv/" + std::string(600, 'r');
  const Case kCases[] = {
      {"", ""},
      {"/", ""},
      {"/srv/box//", "/srv/box"},
      {deep + "/", deep},  // longer than the first buffer the host offers
  };
  for (const Case& c : kCases) {
    setenv("QIRO_ROOT", c.variable.c_str(), 1);
    EXPECT_EQ(host::ApplianceRoot(), c.root) << c.variable;
    EXPECT_EQ(host::UnderApplianceRoot("/etc/webapi.token"), c.root + "/etc/webapi.token");
    EXPECT_EQ(host::UnderApplianceRoot("etc/x"), c.root + "/etc/x");
  }
  if (before != nullptr) {
    setenv("QIRO_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("QIRO_ROOT");
  }
}

}  // namespace
