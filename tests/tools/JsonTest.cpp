// The --json lines of every tool: text that would drive a terminal (DEL,
// C1 controls such as the 8-bit CSI, bidirectional controls, the line and
// paragraph separators) is written as \uXXXX, everything else as nlohmann
// writes it, and a JSON reader gets the text back unchanged.
#include <gtest/gtest.h>

#include <string>

#include "Json.h"

namespace QORV::Tools {
namespace {

struct Case {
  const char* what;
  std::string text;     // the value of "t", as UTF-8
  std::string written;  // how the line writes it, between its quotes
};

const Case kCases[] = {
    {"printable ASCII", "plain text", "plain text"},
    {"C0 controls, as nlohmann escapes them", "a\nb\x1b[2J", "a\\nb\\u001b[2J"},
    {"DEL", "rub\x7fout", "rub\\u007fout"},
    {"the first C1 control", "\xc2\x80", "\\u0080"},
    {"the 8-bit CSI",
     "csi\xc2\x9b"
     "31m",
     "csi\\u009b31m"},
    {"the last C1 control", "\xc2\x9f", "\\u009f"},
    {"U+00A0 and U+00E9 stay",
     "\xc2\xa0"
     "caf\xc3\xa9",
     "\xc2\xa0"
     "caf\xc3\xa9"},
    {"the line separator", "\xe2\x80\xa8", "\\u2028"},
    {"the paragraph separator", "\xe2\x80\xa9", "\\u2029"},
    {"the embeddings and overrides",
     "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac"
     "\xe2\x80\xad\xe2\x80\xae",
     "\\u202a\\u202b\\u202c\\u202d\\u202e"},
    {"the isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
     "\\u2066\\u2067\\u2068\\u2069"},
    {"the marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
    {"the marks' neighbours stay", "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b",
     "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b"},
    {"their neighbours stay",
     "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
     "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    {"an override that reverses a file name", "invoice\xe2\x80\xaegpj.exe",
     "invoice\\u202egpj.exe"},
};

TEST(JsonLineTest, EscapesWhatWouldDriveATerminalAndKeepsTheText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Json object{{"t", c.text}};
    const std::string line = JsonLine(object);
    EXPECT_EQ(line, "{\"t\":\"" + c.written + "\"}");
    EXPECT_EQ(Json::parse(line), object);
  }
}

TEST(JsonLineTest, EscapesInKeysAndInTextThatIsNotUtf8) {
  // A peer's bytes that are not UTF-8 become U+FFFD, with the C1 control
  // that follows them still escaped; a key is a string as any other.
  Json object;
  PutText(object, "k\xc2\x9b", std::string("\xff\xc2\x85", 3));
  EXPECT_EQ(
      JsonLine(object),
      "{\"k\\u009b\":\"\xef\xbf\xbd\\u0085\",\"k\\u009b_hex\":\"ffc285\"}");
}

}  // namespace
}  // namespace QORV::Tools
