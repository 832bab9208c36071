// The core library's string list.
#include <gtest/gtest.h>

#include "qlib_core.h"

namespace {

// Drives the string list through its C calls: growth by push, removal by index, sorting and
// refused arguments. Push takes the address of the list pointer, so each test goes on with the
// pointer left there and frees that one at the end.
std::vector<std::string> Items(QLIBSZLIST* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->nCount; ++i) items.push_back(QLIBCSzListGet(list, i));
  return items;
}

TEST(StringListTest, ManyPushesKeepEveryTextThroughTheMovedList) {
  QLIBSZLIST* list = QLIBCSzListAlloc(1);
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(QLIBCSzListPush(&list, std::to_string(i).c_str()), 0);
  }
  ASSERT_EQ(list->nCount, 5000);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(QLIBCSzListGet(list, i), std::to_string(i));
  QLIBCSzListFree(list);
}

TEST(StringListTest, RemovalWhileWalkingBackwardsKeepsTheRestInOrder) {
  QLIBSZLIST* list = QLIBCSzListAlloc(4);
  for (const char* t : {"a", "x1", "b", "x2", "x3", "c", "x4"}) QLIBCSzListPush(&list, t);
  int visited = 0;
  // Going down from the last index, a removal shifts only entries already visited. Removing "x4"
  // at 6 leaves 5 to 0 still to come, hence seven visits for seven entries.
  for (int i = list->nCount - 1; i >= 0; --i) {
    ++visited;
    if (QLIBCSzListGet(list, i)[0] == 'x') {
      EXPECT_EQ(QLIBCSzListRemove(list, i), 0);
    }
  }
  EXPECT_EQ(visited, 7);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "c"}));
  QLIBCSzListFree(list);
}

TEST(StringListTest, SortModeOneIsByteOrder) {
  QLIBSZLIST* list = QLIBCSzListAlloc(2);
  for (const char* t : {"b", "a-b", "Z", "a", "\xc3\xa9", "ab"}) QLIBCSzListPush(&list, t);
  EXPECT_EQ(QLIBCSzListSortItems(list, 1), 0);
  // Bytes compare as unsigned: 'Z' (0x5A) comes before 'a' (0x61), '-' (0x2D) before 'b', and 0xC3
  // last; as a signed char it would come first.
  EXPECT_EQ(Items(list), (std::vector<std::string>{"Z", "a", "a-b", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(QLIBCSzListSortItems(list, 2), -1);
  QLIBCSzListFree(list);
}

TEST(StringListTest, BadArgumentsFailWithoutHarm) {
  QLIBCSzListFree(nullptr);
  QLIBSZLIST* list = QLIBCSzListAlloc(1);
  EXPECT_EQ(QLIBCSzListGet(list, 0), nullptr);
  EXPECT_EQ(QLIBCSzListGet(list, -1), nullptr);
  EXPECT_EQ(QLIBCSzListRemove(list, 0), -1);
  EXPECT_EQ(QLIBCErrGet(), 0x0004);
  EXPECT_EQ(QLIBCSzListPush(&list, nullptr), -1);
  EXPECT_EQ(QLIBCSzListPush(nullptr, "a"), -1);
  EXPECT_EQ(list->nCount, 0);
  QLIBCSzListFree(list);
}

}  // namespace
