// The module frame over a recording runtime entry: what each notification
// does, and the once-only start.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "module/ModuleFrame.h"
#include "module/RuntimeEntryRecorder.h"
#include "platform/CodePageOverride.h"
#include "platform/Platform.h"

namespace QORV::Testing {
namespace {

using Frame::ModuleNotification;
using Frame::moduleStarted;
using Frame::StartModuleOnce;

// The base of the image that holds this test, and so the frame.
#ifdef _WIN32
void* ThisImageBase() { return GetModuleHandleW(nullptr); }
#else
// Gives dladdr an address that lies inside this image.
void Anchor() {}

// dladdr returns 0 when it finds no image for the address; the null result then stops the test
// that asks for the base.
void* ThisImageBase() {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&Anchor), &info) == 0) {
    return nullptr;
  }
  return info.dli_fbase;
}
#endif

// The started flag, the recorded calls and the code page outlive a single test, so the fixture
// resets them. Without that, a start in one test would turn the next test's first attach into a
// later one.
class ModuleFrameTest : public testing::Test {
 protected:
  void SetUp() override {
    moduleStarted = false;
    ResetRuntimeEntry();
  }
  void TearDown() override {
    moduleStarted = false;
    // Some tests put another code page in force; taking the system's again keeps it from reaching
    // later tests.
    Platform::TakeCodePage();
  }

  // Two distinct non-null addresses, so a swapped or dropped argument shows in the recorded calls.
  char handleByte = 0;
  char reservedByte = 0;
  void* const handle = &handleByte;
  void* const reserved = &reservedByte;
};

TEST_F(ModuleFrameTest, ProcessDetachRunsNothing) {
  EXPECT_EQ(ModuleNotification(handle, Frame::kProcessDetach, reserved), 1);
  EXPECT_TRUE(RuntimeCalls().empty());
  EXPECT_FALSE(moduleStarted) << "detach before any attach starts nothing";

  ASSERT_EQ(ModuleNotification(handle, Frame::kProcessAttach, reserved), 1);
  // Drops the call recorded by the attach, so that an empty list below speaks for the detach
  // alone.
  ResetRuntimeEntry();
  EXPECT_EQ(ModuleNotification(handle, Frame::kProcessDetach, reserved), 1);
  EXPECT_TRUE(RuntimeCalls().empty()) << "no runtime shutdown";
  EXPECT_TRUE(moduleStarted);
}

TEST_F(ModuleFrameTest, FirstProcessAttachStartsTheRuntimeOnce) {
  EXPECT_EQ(ModuleNotification(handle, Frame::kProcessAttach, reserved), 1);
  const std::vector<RuntimeCall> started = {
      {handle, Frame::kProcessAttach, nullptr}};
  EXPECT_EQ(RuntimeCalls(), started)
      << "the reserved argument is not passed on";
  EXPECT_TRUE(moduleStarted);

  EXPECT_EQ(ModuleNotification(handle, Frame::kProcessAttach, reserved), 1);
  // A direct call meets the same flag as the notification, so it returns 1 without a second
  // runtime call.
  EXPECT_EQ(StartModuleOnce(nullptr), 1);
  EXPECT_EQ(RuntimeCalls(), started) << "later attaches do nothing";
}

TEST_F(ModuleFrameTest, NullHandleStartsWithTheModulesOwnBase) {
  void* const base = ThisImageBase();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(StartModuleOnce(nullptr), 1);
  ASSERT_EQ(RuntimeCalls().size(), 1u);
  EXPECT_EQ(RuntimeCalls()[0].handle, base);
  EXPECT_EQ(RuntimeCalls()[0].reason, Frame::kProcessAttach);
}

// The code page is taken once the runtime has started, and only then.
TEST_F(ModuleFrameTest, StartTakesTheCodePage) {
  // Puts the system's code page in force first, so that the value read next is the one the start
  // has to bring back.
  Platform::TakeCodePage();
  const unsigned int system = Platform::CodePageOverride::Current();
  // Any value but the system's will do: 932 becomes 936, and everything else becomes 932. If the
  // two were equal, the last check would pass even when the start took nothing.
  const unsigned int other = system == 932 ? 936 : 932;
  Platform::CodePageOverride::Use(other);
  ASSERT_EQ(StartModuleOnce(handle), 1);
  EXPECT_EQ(Platform::CodePageOverride::Current(), system);
}

TEST_F(ModuleFrameTest, FailedStartReturnsZeroAndIsNotRetried) {
  // Chosen to differ from the current page, so a code page taken in spite of the failure would
  // normally show.
  const unsigned int before =
      Platform::CodePageOverride::Current() == 932 ? 936 : 932;
  Platform::CodePageOverride::Use(before);
  ResetRuntimeEntry(0);
  EXPECT_EQ(ModuleNotification(handle, Frame::kProcessAttach, reserved), 0);
  EXPECT_EQ(RuntimeCalls().size(), 1u);
  EXPECT_TRUE(moduleStarted) << "set whether the runtime started or not";
  EXPECT_EQ(Platform::CodePageOverride::Current(), before)
      << "nothing runs after a failed start";

  // Clears the record but keeps the answer at 0, so the 1 returned next comes from the flag that
  // is already set and not from the runtime.
  ResetRuntimeEntry(0);
  EXPECT_EQ(ModuleNotification(handle, Frame::kProcessAttach, reserved), 1);
  EXPECT_TRUE(RuntimeCalls().empty());
}

// Thread notifications and values the frame does not know reach the
// runtime's entry as they came, before and after the start, and answer 1
// whatever the runtime says.
TEST_F(ModuleFrameTest, OtherNotificationsGoToTheRuntimeUnchanged) {
  const unsigned long reasons[] = {Frame::kThreadAttach, Frame::kThreadDetach,
                                   4, 0x7FFFFFFF};
  for (const bool started : {false, true}) {
    for (const unsigned long reason : reasons) {
      SCOPED_TRACE(testing::Message()
                   << "reason " << reason << ", started " << started);
      // Sets the flag by hand, which gives both states without an attach that would add a call of
      // its own.
      moduleStarted = started;
      ResetRuntimeEntry(0);
      EXPECT_EQ(ModuleNotification(handle, reason, reserved), 1);
      // Unlike the first process attach, which passes null, these notifications keep their
      // reserved argument.
      const std::vector<RuntimeCall> forwarded = {{handle, reason, reserved}};
      EXPECT_EQ(RuntimeCalls(), forwarded);
      // A forwarded notification neither counts as the start nor undoes it, even though the
      // runtime answered 0.
      EXPECT_EQ(moduleStarted, started);
    }
  }
}

}  // namespace
}  // namespace QORV::Testing
