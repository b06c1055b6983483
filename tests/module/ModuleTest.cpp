// The shipped library's marker function.
#include <gtest/gtest.h>

#include "QORVMail/ZKExcludeDLL.h"

namespace {

TEST(ZKExcludeDLLTest, ReturnsOneOnEveryCall) {
  for (int call = 0; call < 3; ++call) EXPECT_EQ(ZKExcludeDLL(), 1);
}

}  // namespace
