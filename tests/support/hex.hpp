// Bytes written as hexadecimal text, the way test vectors give them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tovira::test_hex {

// The bytes of a hexadecimal text (digits of either case). A character that
// is not a hexadecimal digit, or an odd count of digits, throws
// std::invalid_argument, so that a mistyped vector fails its test.
inline std::vector<uint8_t> unhex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  if (s.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

// The N bytes of a hexadecimal text of exactly 2 * N digits.
template <size_t N>
std::array<uint8_t, N> unhex_array(std::string_view s) {
  const std::vector<uint8_t> bytes = unhex(s);
  if (bytes.size() != N) throw std::invalid_argument("hex text of the wrong length");
  std::array<uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace tovira::test_hex
