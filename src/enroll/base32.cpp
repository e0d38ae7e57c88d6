/*
 * Provides strict base32 decoding and lower-case encoding. Decoding checks the length and every
 * symbol before producing any output. It then shifts 5-bit groups into an accumulator and emits a
 * byte whenever 8 bits have gathered. Encoding runs the same accumulator the other way.
 */
#include "enroll/base32.hpp"

#include <fmt/format.h>

namespace tovira::enroll {

std::string_view Base32Error::kind_text() const {
  switch (kind) {
    case Kind::InvalidLength: return "invalid length";
    case Kind::InvalidSymbol: return "invalid symbol";
    case Kind::NonZeroTrailingBits: break;
  }
  return "non-zero trailing bits";
}

std::string Base32Error::text() const { return fmt::format("{} at {}", kind_text(), offset); }

namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

proto::Expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text) {
  const size_t n = text.size();
  // 8 characters carry 5 bytes; a final group of 1, 3 or 6 characters cannot
  // come from any whole number of bytes.
  const size_t tail = n % 8;
  // For example, a 9-character text has tail 1 and is refused with offset 8.
  if (tail == 1 || tail == 3 || tail == 6) return Base32Error{Base32Error::Kind::InvalidLength, n - 1};
  for (size_t i = 0; i < n; ++i) {
    if (symbol_value(text[i]) < 0) return Base32Error{Base32Error::Kind::InvalidSymbol, i};
  }
  std::vector<uint8_t> out;
  out.reserve(n * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Example: "MY" gives 12 and then 24. After the second symbol acc is 408 with 10 bits, so byte
    // 408 >> 2 = 102 is emitted and the 2 left-over bits are 0.
    acc = (acc << 5) | static_cast<uint32_t>(symbol_value(text[i]));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Only the bits not yet emitted stay, so acc holds at most 12 bits after the shift.
      acc &= (1u << bits) - 1;
    }
  }
  // Whatever is left over are the low bits of the last character.
  if (acc != 0) return Base32Error{Base32Error::Kind::NonZeroTrailingBits, n - 1};
  return out;
}

std::string base32_encode_lower(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  // The last partial group is padded with zero bits on the right. For example, byte 102 gives 'm'
  // (102 >> 3 = 12) and then (6 << 2) = 24, which is 'y'.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

}  // namespace tovira::enroll
