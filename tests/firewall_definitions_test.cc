// The firewall library's handed-out lists: known by a registry, so that a
// list it did not make is refused without being read.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>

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

// A thread finds the lists it enumerated without the registry's lock; a
// free on another thread must still make them unknown to it, and a list
// enumerated elsewhere is found here through the registry.
TEST_F(FirewallDefinitionsTest, FreesOnOtherThreadsAreSeen) {
  QIRO_FW_SERVICE* mine = nullptr;
  ASSERT_GT(QIROFwServiceEnum(&mine), 0);
  ASSERT_NE(QIROFWServiceFind(mine, "ssh"), nullptr);
  std::thread([mine] { QIROFwServiceFree(mine); }).join();
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
  EXPECT_EQ(QIROFWServiceFind(mine, "ssh"), nullptr);
  EXPECT_STREQ(QLIBErrText(), "QIROFWServiceFind: not a list handed out by QIROFwServiceEnum");

  QIRO_FW_SERVICE* theirs = nullptr;
  std::thread([&theirs] { QIROFwServiceEnum(&theirs); }).join();
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(QIROFWServiceFind(theirs, "ssh"), nullptr);
  QIROFwServiceFree(theirs);
  EXPECT_EQ(appliance::OutstandingFirewallEnumerations(), 0);
  EXPECT_EQ(QIROFWServiceFind(theirs, "ssh"), nullptr);

  // Enumerated again after every free, the same parse is found again.
  QIRO_FW_SERVICE* again = nullptr;
  ASSERT_GT(QIROFwServiceEnum(&again), 0);
  EXPECT_NE(QIROFWServiceFind(again, "ssh"), nullptr);
  QIROFwServiceFree(again);
  EXPECT_EQ(QIROFWServiceFind(again, "ssh"), nullptr);
}

TEST_F(FirewallDefinitionsTest, DefinitionsAreFoundByIdentifierTheFirstOfEqualOnesWinning) {
  std::string file =
      R"([{"id":"dup","name":{"text":"first"}},{"id":"dup","name":{"text":"second"}})";
  for (int i = 0; i < 300; ++i) file += R"(,{"id":"def)" + std::to_string(i) + R"("})";
  Write("usr/qiro/firewall/services.json", file + "]");
  QIRO_FW_SERVICE* list = nullptr;
  ASSERT_EQ(QIROFwServiceEnum(&list), 302);
  ASSERT_NE(QIROFWServiceFind(list, "dup"), nullptr);
  EXPECT_STREQ(QIROFWServiceFind(list, "dup")->stName.szText, "first");
  for (int i = 0; i < 300; ++i) {
    const std::string id = "def" + std::to_string(i);
    const QIRO_FW_SERVICE* found = QIROFWServiceFind(list, id.c_str());
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->szId, id);
  }
  for (const char* unknown : {"", "def300", "de", "def1 ", "DUP"}) {
    EXPECT_EQ(QIROFWServiceFind(list, unknown), nullptr) << unknown;
  }
  QIROFwServiceFree(list);
}

}  // namespace
