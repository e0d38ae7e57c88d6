/*
 * Tests the log line layout, the target filter and the colour choice. format_line builds a line of
 * a 27-character UTC timestamp, the level, the target and the message, adding ANSI escape
 * sequences only when asked. init installs a filter parsed from comma-separated directives, and
 * enabled consults it. A malformed directive is reported on stderr and skipped while the rest
 * still apply. color_from_env decides colour from NO_COLOR.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>

#include "support/test_names.hpp"

namespace tovira::log {
namespace {

TEST(Log, LineLayout) {
  // The last argument is colour; false must give a line with no escape sequences, which is what
  // makes the byte positions below fixed.
  std::string line = format_line(Level::Info, "tovira_relay", "hello a=1", false);
  // 2026-12-16T07:23:08.123456Z  INFO tovira_relay: hello a=1
  ASSERT_EQ(line.size(), 27 + std::string_view("  INFO tovira_relay: hello a=1\n").size()) << line;
  // 'd' accepts any digit and every other character must match exactly, so a line such as
  // 2026-12-16T07:23:08.123456Z fits.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[i]))) << line;
    else EXPECT_EQ(line[i], shape[i]) << line;
  }
  // Everything after the 27-character timestamp is fixed: two spaces, INFO, the target, a colon,
  // the message and one newline.
  EXPECT_EQ(line.substr(27), "  INFO tovira_relay: hello a=1\n");
  EXPECT_NE(format_line(Level::Warn, "t", "m", false).find(" WARN t: m"), std::string::npos);
  EXPECT_NE(format_line(Level::Debug, "t", "m", false).find(" DEBUG t: m"), std::string::npos);
  // Passing true for colour adds at least one ESC [ sequence.
  EXPECT_NE(format_line(Level::Info, "t", "m", true).find("\x1b["), std::string::npos);
}

struct FilterCase {
  std::string directives;
  Level level;
  std::string target;
  bool admitted;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, Admits) {
  const auto& c = GetParam();
  // Each case calls init before enabled, so only its own directives decide the result.
  init(Options{.color = false, .directives = c.directives});
  EXPECT_EQ(enabled(c.level, c.target), c.admitted) << c.directives << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        // unset: only the relay's INFO and above, nothing of the libraries
        FilterCase{"", Level::Info, "tovira_relay", true},
        FilterCase{"", Level::Warn, "tovira_relay::sftp", true},
        FilterCase{"", Level::Info, "tovira_relay::aiproxy", true},
        FilterCase{"", Level::Debug, "tovira_relay", false},
        FilterCase{"", Level::Error, "tovira_ssh", false},
        // a bare level covers every target, but the relay's own stays at info
        FilterCase{"debug", Level::Debug, "tovira_ssh", true},
        FilterCase{"debug", Level::Debug, "tovira_relay", false},
        // a more specific target wins
        FilterCase{"tovira_relay::aiproxy=debug", Level::Debug, "tovira_relay::aiproxy", true},
        FilterCase{"tovira_relay::aiproxy=debug", Level::Debug, "tovira_relay", false},
        FilterCase{"tovira_ssh=warn", Level::Info, "tovira_ssh", false},
        FilterCase{"tovira_ssh=warn", Level::Warn, "tovira_ssh::kex", true},
        FilterCase{"tovira_relay=off", Level::Warn, "tovira_relay", true},
        FilterCase{"bad=level,warn", Level::Warn, "other", true}));

TEST(Log, BadDirectiveIsNotedAndSkipped) {
  ::testing::internal::CaptureStderr();
  // Two of the three directives are malformed, an unknown level and a missing target. The bare
  // info still takes effect, so even an arbitrary target is enabled at Info.
  init(Options{.color = false, .directives = "x=loud,=info,info"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignoring `x=loud`: "), std::string::npos) << err;
  EXPECT_NE(err.find("ignoring `=info`: "), std::string::npos) << err;
  EXPECT_TRUE(enabled(Level::Info, "anything"));
}

// Test names show bytes outside printable ASCII as \xNN.
using tovira::test_names::escaped;

struct ColorCase {
  std::optional<std::string> no_color;
  bool color;
};

// Gives gtest a readable label for each parameter, escaping bytes outside printable ASCII so raw
// non-UTF-8 values don't garble the output.
void PrintTo(const ColorCase& c, std::ostream* os) {
  if (c.no_color)
    *os << '\'' << escaped(*c.no_color) << '\'';
  else
    *os << "unset";
}

class ColorFromEnv : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorFromEnv, NoColorRule) {
  const auto& c = GetParam();
  // NO_COLOR belongs to the whole process, so each case sets or clears it first and clears it
  // again after the check so later tests see it unset.
  if (c.no_color) ::setenv("NO_COLOR", c.no_color->c_str(), 1);
  else ::unsetenv("NO_COLOR");
  EXPECT_EQ(color_from_env(), c.color);
  ::unsetenv("NO_COLOR");
}

// Unset, empty and non-UTF-8 values leave colours on; any other value turns them off.
INSTANTIATE_TEST_SUITE_P(Cases, ColorFromEnv,
                         ::testing::Values(ColorCase{std::nullopt, true}, ColorCase{"", true},
                                           ColorCase{"1", false}, ColorCase{"0", false},
                                           ColorCase{"\xc3\xa9", false}, ColorCase{"\xff", true},
                                           ColorCase{"a\xc3", true}));

}  // namespace
}  // namespace tovira::log
