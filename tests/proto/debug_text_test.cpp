#include "proto/debug_text.hpp"

#include <gtest/gtest.h>

namespace tovira::proto {
namespace {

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

}  // namespace
}  // namespace tovira::proto
