#include "enroll/ed25519_point.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace tovira::enroll {
namespace {

std::array<uint8_t, 32> from_hex(std::string_view hex) { return test_hex::unhex_array<32>(hex); }

// y as a little-endian number, with the sign bit of x in the top bit.
std::array<uint8_t, 32> point_y(uint8_t low, bool sign = false) {
  std::array<uint8_t, 32> out{};
  out[0] = low;
  if (sign) out[31] |= 0x80;
  return out;
}

struct Case {
  const char* name;
  std::array<uint8_t, 32> encoded;
  bool valid;
};

class Ed25519Point : public testing::TestWithParam<Case> {};

TEST_P(Ed25519Point, Decodes) { EXPECT_EQ(is_ed25519_point(GetParam().encoded), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Ed25519Point,
    testing::Values(
        // Public keys of RFC 8032, section 7.1, tests 1 to 3.
        Case{"rfc8032_test1", from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), true},
        Case{"rfc8032_test2", from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), true},
        Case{"rfc8032_test3", from_hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), true},
        // The neutral point (0, 1); with the sign bit set it has no encoding.
        Case{"identity", point_y(1), true},
        Case{"identity_negative_zero", point_y(1, true), false},
        // (0, -1): y = p - 1, again x = 0.
        Case{"y_minus_one", from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
        Case{"y_minus_one_negative_zero",
             from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},
        // (y^2 - 1) / (d y^2 + 1) is not a square for y = 2 and 7, it is for 3.
        Case{"y_2_not_on_curve", point_y(2), false},
        Case{"y_7_not_on_curve", point_y(7), false},
        Case{"y_3", point_y(3), true},
        Case{"y_3_negative", point_y(3, true), true},
        // y = p and y = p + 1 (which would reduce to 0 and 1) are not canonical.
        Case{"y_equals_p", from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        Case{"y_p_plus_1", from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        Case{"y_all_ones", from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), false},
        // y = 0: x^2 = -1, a square modulo p; both signs decode.
        Case{"y_0", point_y(0), true},
        Case{"y_0_negative", point_y(0, true), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovira::enroll
