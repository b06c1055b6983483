// The Linux platform layer at its edges: codeset names as environments
// spell them, a locale that is not installed, and a debug channel with
// nowhere to go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/CodePageOverride.h"
#include "platform/CodesetMap.h"
#include "platform/Platform.h"
#include "support/DebugCapture.h"

namespace QORV::Platform {
namespace {

struct CodesetCase {
  const char* codeset;
  unsigned int codePage;
};

TEST(CodesetMapTest, NamesTheDoubleByteCodePagesHoweverSpelt) {
  const CodesetCase cases[] = {
      {"SHIFT_JIS", 932}, {"Shift-JIS", 932},
      {"shift_jis", 932}, {"sjis", 932},
      {"cp932", 932},     {"Windows-31J", 932},
      {"gbk", 936},       {"CP936", 936},
      {"cp949", 949},     {"uhc", 949},
      {"Big5", 950},      {"big-5", 950},
      {"cp950", 950},     {"UTF-8", 0},
      {"ISO-8859-1", 0},  {"", 0},
      {"SJI", 0},         {"SJISX", 0},
      {"{SJIS}", 0},
  };
  for (const CodesetCase& c : cases) {
    EXPECT_EQ(CodePageOfCodeset(c.codeset), c.codePage) << c.codeset;
  }
  EXPECT_EQ(CodePageOfCodeset(nullptr), 0u);
}

// Sets an environment variable for the life of the object.
class EnvironmentScope {
 public:
  EnvironmentScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~EnvironmentScope() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PlatformLinuxTest, LocaleThatIsNotInstalledGivesNoLeadBytes) {
  {
    EnvironmentScope locale("LC_ALL", "xx_XX.NO-SUCH-CODESET");
    TakeCodePage();
    EXPECT_EQ(CodePageOverride::Current(), 0u);
    EXPECT_FALSE(HasLeadBytes());
  }
  TakeCodePage();
}

TEST(PlatformLinuxTest, DebugTextWithStandardErrorClosedIsDropped) {
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  close(STDERR_FILENO);
  WriteDebugText("ERROR: dropped\r\n");
  // Nothing was opened in standard error's place: the text went nowhere.
  errno = 0;
  const bool stillClosed =
      fcntl(STDERR_FILENO, F_GETFD) == -1 && errno == EBADF;
  ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
  close(saved);
  EXPECT_TRUE(stillClosed);

  // With standard error back, the channel works again.
  Testing::DebugCapture debug;
  WriteDebugText("ERROR: after\r\n");
  EXPECT_EQ(debug.Text(), "ERROR: after\r\n");
}

}  // namespace
}  // namespace QORV::Platform
