#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(DebugStr, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"it's", "\"it's\""},                        // apostrophes stay
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},  // other controls
      {"\xc2\x85", "\"\\u{85}\""},                   // C1 control
      {"\xc2\xa0", "\"\\u{a0}\""},                   // no-break space
      {"\xe2\x80\x8b", "\"\\u{200b}\""},             // zero-width space (format)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},             // line separator
      {"\xee\x80\x80", "\"\\u{e000}\""},             // private use
      {"\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},       // unassigned
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // printable as is
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD prints
      {"e\xcc\x81", "\"e\\u{301}\""},              // combining acute accent
      {"\xe2\x80\x8d", "\"\\u{200d}\""},             // zero-width joiner
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.in;
}

// Texts from outside in log lines: control characters and bytes that are not
// UTF-8 are escaped; everything else reads exactly as it came.
TEST(EscapeControls, HostileAndOrdinaryTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      // Quotes, backslashes and apostrophes stay, and no quotes are added.
      {"Some(127.0.0.1:2222) a\"b\\c it's /x/y", "Some(127.0.0.1:2222) a\"b\\c it's /x/y"},
      // A line feed that would start a forged line.
      {"host\n2024-01-01T00:00:00.000000Z  WARN tovira_relay: forged",
       "host\\n2024-01-01T00:00:00.000000Z  WARN tovira_relay: forged"},
      {"a\rb", "a\\rb"},
      {"\t", "\\t"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},  // ESC, BEL
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},                        // C0, DEL
      {"\xc2\x85\xc2\x9b", "\\u{85}\\u{9b}"},                           // C1: NEL, CSI
      {"\x9b" "2J", "\\u{fffd}2J"},                                     // a lone 8-bit CSI byte
      {"a\xff" "b\xc0\xaf", "a\\u{fffd}b\\u{fffd}\\u{fffd}"},           // not UTF-8, overlong
      {"\xe2\x82", "\\u{fffd}"},                                        // cut short
      {"\xed\xa0\x80", "\\u{fffd}\\u{fffd}\\u{fffd}"},                  // an encoded surrogate
      // Not controls: as they are.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa6", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa6"},
      {"\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8\xef\xbf\xbd", "\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << debug_str(c.in);
}

TEST(Text, Hex) {
  const uint8_t b[] = {0x00, 0xab, 0x10};
  EXPECT_EQ(hex(b), "00ab10");
}

}  // namespace
}  // namespace tovira::text
