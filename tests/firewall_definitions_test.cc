// The firewall library's handed-out lists: known by a registry, so that a
// list it did not make is refused without being read.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "firewall_definitions.h"
#include "qiro_firewall.h"
#include "test_support.h"

namespace {

class FirewallDefinitionsTest : public testing_support::RootTest {};

TEST_F(FirewallDefinitionsTest, ForeignOneRecordListIsRefusedNotRead) {
  // Exactly one record in its own allocation: reading before it is a
  // heap-buffer-overflow under AddressSanitizer.
  auto foreign = std::make_unique<QIRO_FW_SERVICE>();
  memset(foreign.get(), 0, sizeof(*foreign));
  snprintf(foreign->szId, sizeof(foreign->szId), "ssh");
  EXPECT_EQ(QIROFWServiceFind(foreign.get(), "ssh"), nullptr);
  EXPECT_EQ(QLIBCErrGet(), 0x0004);
  EXPECT_STREQ(QLIBErrText(), "QIROFWServiceFind: not a list handed out by QIROFwServiceEnum");
  QIROFwServiceFree(foreign.get());
  EXPECT_EQ(QLIBCErrGet(), 0x0004);
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
}

TEST_F(FirewallDefinitionsTest, HandedOutListsAreFoundUntilFreedAsOftenAsHanded) {
  QIRO_FW_SERVICE* first = nullptr;
  QIRO_FW_SERVICE* second = nullptr;
  ASSERT_GT(QIROFwServiceEnum(&first), 0);
  ASSERT_GT(QIROFwServiceEnum(&second), 0);
  ASSERT_EQ(first, second);  // one parse, shared
  ASSERT_NE(QIROFWServiceFind(first, "ssh"), nullptr);
  EXPECT_STREQ(QIROFWServiceFind(first, "ssh")->szId, "ssh");
  // A record inside the list is not a list.
  ASSERT_NE(first->pNext, nullptr);
  EXPECT_EQ(QIROFWServiceFind(first->pNext, "ssh"), nullptr);
  QIROFwServiceFree(first);
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 1);
  EXPECT_NE(QIROFWServiceFind(second, "ftp"), nullptr);
  QIROFwServiceFree(second);
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
  // A third free of the same pointer is refused, and the count stays.
  QIROFwServiceFree(first);
  EXPECT_EQ(QLIBCErrGet(), 0x0004);
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
}

}  // namespace
