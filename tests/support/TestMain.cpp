#include <gtest/gtest.h>

#include "platform/Platform.h"

// The unit tests link the library's objects without its entry routine, so
// they take the code page themselves, as the module does at start.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QORV::Platform::TakeCodePage();
  return RUN_ALL_TESTS();
}
