/*
 * Tests a base32 codec whose encoder writes lower case without padding and whose decoder, judging
 * by the table, accepts upper case only. Every decode failure carries a kind, an offset and a
 * message, and all three are compared exactly. The error table also fixes the order of the checks:
 * the length first, then the symbols, then the trailing bits. Round trips cover every input length
 * from 0 to 39 bytes.
 */
#include "enroll/base32.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovira::enroll {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648, section 10, without the padding.
TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},          {"f", "MY"},         {"fo", "MZXQ"},
                                                       {"foo", "MZXW6"},  {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"},
                                                       {"foobar", "MZXW6YTBOI"}};
  // Each vector must encode to the lower-case form, and the upper-case form must decode back to
  // the plain bytes.
  for (const auto& [plain, encoded] : cases) {
    std::string lower(encoded);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(base32_encode_lower(bytes_of(plain)), lower);
    auto back = base32_decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded << ": " << back.error().text();
    EXPECT_EQ(*back, bytes_of(plain));
  }
}

TEST(Base32, EveryLengthRoundTrips) {
  std::vector<uint8_t> data;
  // Forty lengths, so every remainder of the length modulo 5 bytes appears several times. Each
  // byte is n * 37 + 255 cut to 8 bits, so n = 0 gives 255 and n = 1 gives 36.
  for (int n = 0; n < 40; ++n) {
    std::string upper = base32_encode_lower(data);
    // The output is upper-cased before decoding, since the decoder refuses lower-case symbols (see
    // the "my" case).
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto back = base32_decode(upper);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 255));
  }
}

struct ErrorCase {
  const char* text;
  Base32Error::Kind kind;
  // The index the decoder reports; for length errors it is the last character, length minus one.
  size_t offset;
  const char* message;
};

class Base32Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Base32Errors, KindAndOffset) {
  const auto& c = GetParam();
  auto r = base32_decode(c.text);
  ASSERT_FALSE(r.ok()) << c.text;
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().offset, c.offset);
  EXPECT_EQ(r.error().text(), c.message);
}

using BK = Base32Error::Kind;
// Lengths of 1, 3 or 6 characters modulo 8 cannot come from whole bytes, so "AAAAAAAAA" (9
// characters) fails at offset 8. The padding "=" counts as a bad symbol. In "MZ", the 10 bits hold
// one byte, and the two spare bits of Z are not zero, so the failure is at offset 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base32Errors,
    testing::Values(ErrorCase{"A", BK::InvalidLength, 0, "invalid length at 0"},
                    ErrorCase{"AAA", BK::InvalidLength, 2, "invalid length at 2"},
                    ErrorCase{"AAAAAA", BK::InvalidLength, 5, "invalid length at 5"},
                    ErrorCase{"AAAAAAAAA", BK::InvalidLength, 8, "invalid length at 8"},
                    // the length test comes before the symbols
                    ErrorCase{"!!!", BK::InvalidLength, 2, "invalid length at 2"},
                    ErrorCase{"AAAAAAAAA1AAAAAA", BK::InvalidSymbol, 9, "invalid symbol at 9"},
                    ErrorCase{"MY======", BK::InvalidSymbol, 2, "invalid symbol at 2"},
                    ErrorCase{"my", BK::InvalidSymbol, 0, "invalid symbol at 0"},
                    ErrorCase{"M8", BK::InvalidSymbol, 1, "invalid symbol at 1"},
                    ErrorCase{"A\xc3\xa9" "A", BK::InvalidSymbol, 1, "invalid symbol at 1"},
                    // the symbols come before the trailing bits
                    ErrorCase{"MZ0A", BK::InvalidSymbol, 2, "invalid symbol at 2"},
                    ErrorCase{"MZ", BK::NonZeroTrailingBits, 1, "non-zero trailing bits at 1"},
                    ErrorCase{"MZXR", BK::NonZeroTrailingBits, 3, "non-zero trailing bits at 3"},
                    ErrorCase{"MZXW7", BK::NonZeroTrailingBits, 4, "non-zero trailing bits at 4"},
                    ErrorCase{"MZXW6YR", BK::NonZeroTrailingBits, 6, "non-zero trailing bits at 6"}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

}  // namespace
}  // namespace tovira::enroll
