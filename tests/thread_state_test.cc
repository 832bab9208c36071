// The stand-in's per-thread objects: one for each slot, also when several
// slots have one type.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "thread_state.h"

namespace {

thread_local std::string* t_first = nullptr;
thread_local std::string* t_second = nullptr;

TEST(ThreadStateTest, SlotsOfOneTypeKeepObjectsOfTheirOwn) {
  std::thread([] {
    std::string& first = appliance::ThreadState(&t_first);
    first = "first";
    std::string& second = appliance::ThreadState(&t_second);
    second = "second";
    EXPECT_NE(&first, &second);
    // Each slot still reaches the object it was given, with what was put in.
    EXPECT_EQ(&appliance::ThreadState(&t_first), &first);
    EXPECT_EQ(&appliance::ThreadState(&t_second), &second);
    appliance::ThreadState(&t_first) += "!";
    EXPECT_EQ(appliance::ThreadState(&t_first), "first!");
    EXPECT_EQ(appliance::ThreadState(&t_second), "second");
  }).join();
}

TEST(ThreadStateTest, EachThreadHasItsOwnObject) {
  appliance::ThreadState(&t_first) = "main";
  std::string seen;
  std::thread([&seen] { seen = appliance::ThreadState(&t_first); }).join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(appliance::ThreadState(&t_first), "main");
}

}  // namespace
