// The registry as library calls hold it within a request.
#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "parsed_cache.h"
#include "qlib_core.h"
#include "registry.h"
#include "test_support.h"

namespace {

using RegistryTest = testing_support::RootTest;

TEST_F(RegistryTest, AHandleStaysValidToTheEndOfItsRequestWhenTheRegistryIsReplaced) {
  appliance::RequestSnapshot request;
  int error = 0;
  const auto first = appliance::LoadRegistry(&error);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->services.front().id, "samba");
  // Another program replaces the registry; this thread's write then begins
  // a new check within the request, so its next lookup reads the new one and
  // the cache lets the old one go.
  testing_support::WriteText(Path("usr/qiro/services.json.new"), R"([{"id":"other"}])");
  ASSERT_EQ(rename(Path("usr/qiro/services.json.new").c_str(),
                   Path("usr/qiro/services.json").c_str()),
            0);
  ASSERT_EQ(QLIBCINFOSetKeyValue("alpha", "one"), 0);
  const auto second = appliance::LoadRegistry(&error);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->services.front().id, "other");
  // The first handle still reads the registry it was given (a freed one
  // would be a use after free under the sanitizers), and can be kept.
  EXPECT_EQ(first->services.front().id, "samba");
  const std::shared_ptr<const appliance::Registry> kept = first;
  EXPECT_EQ(kept.get(), first.get());
  EXPECT_NE(first->Find("samba"), nullptr);
}

TEST_F(RegistryTest, OutsideARequestAHandleOwnsItsRegistry) {
  int error = 0;
  const auto first = appliance::LoadRegistry(&error);
  ASSERT_NE(first, nullptr);
  Write("usr/qiro/services.json", R"([{"id":"other"}])");
  const auto second = appliance::LoadRegistry(&error);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->services.front().id, "other");
  EXPECT_EQ(first->services.front().id, "samba");
  EXPECT_NE(first->Find("samba"), nullptr);
}

// A thread keeps the definition it found last: asked of another registry
// (here a new version of the file), it must answer from that registry.
TEST_F(RegistryTest, EachRegistryAnswersWithItsOwnDefinitions) {
  int error = 0;
  Write("usr/qiro/services.json", R"([{"id":"samba","display_name":"One"},{"id":"ftpd"}])");
  const auto first = appliance::LoadRegistry(&error);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->Find("samba"), nullptr);
  EXPECT_EQ(first->Find("samba")->display_name, "One");
  Write("usr/qiro/services.json", R"([{"id":"ftpd"},{"id":"samba","display_name":"Two"}])");
  const auto second = appliance::LoadRegistry(&error);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second.get(), first.get());
  ASSERT_NE(second->Find("samba"), nullptr);
  EXPECT_EQ(second->Find("samba")->display_name, "Two");
  EXPECT_EQ(first->Find("samba")->display_name, "One");
  EXPECT_EQ(second->Find("samba")->display_name, "Two");
  EXPECT_EQ(first->Find("ftpd"), &first->services[1]);
  EXPECT_EQ(second->Find("ftpd"), &second->services[0]);
  EXPECT_EQ(first->Find("nope"), nullptr);
  EXPECT_EQ(first->Find("samb"), nullptr);
  EXPECT_EQ(first->Find("samba")->display_name, "One");
}

}  // namespace
