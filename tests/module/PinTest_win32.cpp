// A host that loads and frees the DLL itself. The module never hands
// process detach to the runtime, so the runtime never takes the module's
// unwind tables back from the shared libgcc: unmapped, they would fault the
// next exception thrown in the host. The module pins itself instead.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>

namespace {

using Marker = int (*)();

TEST(ModulePinTest, LoadAndFreeLeaveExceptionsWorking) {
  ASSERT_EQ(GetModuleHandleW(L"QORVMail.dll"), nullptr)
      << "the host must not link the DLL";
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    const HMODULE module = LoadLibraryW(L"QORVMail.dll");
    ASSERT_NE(module, nullptr);
    const auto marker = reinterpret_cast<Marker>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "ZKExcludeDLL")));
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker(), 1);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(L"QORVMail.dll"), module) << "still mapped";
  }

  bool caught = false;
  try {
    throw std::runtime_error("thrown after the DLL was freed");
  } catch (const std::runtime_error&) {
    caught = true;
  }
  EXPECT_TRUE(caught);
}

}  // namespace
