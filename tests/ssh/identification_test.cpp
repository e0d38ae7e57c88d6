// The lines before the client's first packet, taken out of received bytes.
#include "ssh/identification.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ssh/protocol.hpp"

namespace tovira::ssh {
namespace {

// One table row: the received bytes, the expected line without its ending, the expected count of
// bytes consumed including the ending, and the expected error text.
struct LineCase {
  const char* name;
  std::string received;
  std::optional<std::string> text;  // nullopt: no line yet
  size_t consumed;
  const char* error;  // nullptr: none
};

class IdentificationLines : public ::testing::TestWithParam<LineCase> {};

// scanned starts at 0 for each case; when no line is complete yet it must equal the input length,
// so the next call can resume there.
TEST_P(IdentificationLines, TakesTheFirstLine) {
  const auto& c = GetParam();
  size_t scanned = 0;
  auto got = take_identification_line(wire::as_bytes(c.received), scanned);
  if (c.error) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(is_transport_error(got.error(), TransportErrc::bad_version));
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->has_value(), c.text.has_value());
  if (!c.text) {
    EXPECT_EQ(scanned, c.received.size());
    return;
  }
  EXPECT_EQ((*got)->text, *c.text);
  EXPECT_EQ((*got)->consumed, c.consumed);
}

// 254 bytes plus "\n" consume 255 bytes, the longest accepted line; one more byte before the
// ending makes 256 and is refused.
const std::string k254(254, 'x');

// consumed includes the line ending: "SSH-2.0-x" is 9 bytes, so CRLF gives 11 and a lone LF gives
// 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentificationLines,
    ::testing::Values(
        LineCase{"crlf", "SSH-2.0-x\r\nrest", "SSH-2.0-x", 11, nullptr},
        LineCase{"lf_alone", "SSH-2.0-x\nrest", "SSH-2.0-x", 10, nullptr},
        LineCase{"banner_line_first", "hello\r\nSSH-2.0-x\r\n", "hello", 7, nullptr},
        LineCase{"empty_line", "\n", "", 1, nullptr},
        LineCase{"no_line_end_yet", "SSH-2.0-", std::nullopt, 0, nullptr},
        LineCase{"longest_line", k254 + "\n", k254, 255, nullptr},
        LineCase{"one_byte_too_long", k254 + "x\n", std::nullopt, 0, "identification line longer than 255 bytes"},
        LineCase{"too_long_without_line_end", std::string(255, 'x'), std::nullopt, 0,
                 "identification line longer than 255 bytes"},
        LineCase{"nul_byte", std::string("SSH-2.0-\0x\r\n", 12), std::nullopt, 0,
                 "identification line contains a NUL byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that come one at a time are each looked at once: the scan goes on
// where the last call stopped.
TEST(IdentificationLine, ScanGoesOnWhereItStopped) {
  // Each prefix shorter than the whole line lacks the final LF, so each call finds no line yet and
  // scanned moves to exactly n, never further.
  const std::string all = "SSH-2.0-abc\r\n";
  size_t scanned = 0;
  for (size_t n = 1; n < all.size(); ++n) {
    auto got = take_identification_line(wire::as_bytes(std::string_view(all).substr(0, n)), scanned);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(scanned, n);
  }
  auto got = take_identification_line(wire::as_bytes(all), scanned);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->text, "SSH-2.0-abc");
}

}  // namespace
}  // namespace tovira::ssh
