#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tovira::text {
namespace {

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Text, LossyReplacesMaximalSubparts) {
  // The Unicode standard's example: each maximal subpart becomes one U+FFFD.
  EXPECT_EQ(utf8_lossy("a\xF1\x80\x80" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x41");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\xE3\x80\x80" "ab c\xC2\x85\n"), "ab c");  // U+3000, U+0085
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");      // U+200B is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Text, FullLowerCase) {
  EXPECT_EQ(to_lower("ABCdef"), "abcdef");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // U+0130 lower-cases to two characters
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");   // Greek capital sigma
}

TEST(Text, TerminalSafeEscapesControls) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain text, tab\tand\nline feed kept", "plain text, tab\tand\nline feed kept"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {std::string_view("nul\0cr\rdel\x7f", 11), "nul\\x00cr\\x0ddel\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"csi\xc2\x9b" "31m \xc2\x80 \xc2\x9f", "csi\\u{9b}31m \\u{80} \\u{9f}"},
      {"\xc2\xa0 \xc3\xa9 \xe2\x9c\x93 kept", "\xc2\xa0 \xc3\xa9 \xe2\x9c\x93 kept"},  // U+00A0 is not C1
      {"lone \x9b byte", "lone \xef\xbf\xbd byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

TEST(Text, Hex) {
  const uint8_t b[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(hex(b), "00ab10");
}

}  // namespace
}  // namespace tovira::text
