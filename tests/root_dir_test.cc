// The appliance root as the libraries see it across request scopes: read
// once per request, and again after the request when the environment moved.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qiro_request.h"
#include "test_support.h"

namespace {

std::string Root() {
  char buffer[4096];
  const size_t length = QiroSystemRoot(buffer, sizeof(buffer));
  return length < sizeof(buffer) ? std::string(buffer, length) : "<too long>";
}

class RootDirTest : public testing_support::RootTest {};

TEST_F(RootDirTest, ARequestKeepsItsRootAndTheNextSeesTheNewOne) {
  const std::string other = root_ + "/elsewhere";
  ASSERT_EQ(Root(), root_);

  const int outer = QiroRequestBegin(nullptr, 0);
  ASSERT_GT(outer, 0);
  EXPECT_EQ(Root(), root_);
  setenv("QIRO_ROOT", other.c_str(), 1);
  EXPECT_EQ(Root(), root_) << "the root changed within a request";
  const int inner = QiroRequestBegin(nullptr, 0);
  QiroRequestEnd(inner);
  EXPECT_EQ(Root(), root_) << "an inner scope's end let the outer request's root go";
  QiroRequestEnd(outer);

  EXPECT_EQ(Root(), other) << "the root set during a request was not seen after it";
  const int next = QiroRequestBegin(nullptr, 0);
  EXPECT_EQ(Root(), other);
  QiroRequestEnd(next);

  setenv("QIRO_ROOT", root_.c_str(), 1);
  EXPECT_EQ(Root(), root_);
}

}  // namespace
