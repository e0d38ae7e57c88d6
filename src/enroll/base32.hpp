// RFC 4648 base32 (alphabet A-Z, 2-7) without padding. Decoding is strict:
// the length must be one that an encoder can produce, every character must be
// in the alphabet (a "=" is not), and the unused low bits of the last
// character must be zero, so every byte string has exactly one encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/expected.hpp"

namespace tovira::enroll {

struct Base32Error {
  enum class Kind { InvalidLength, InvalidSymbol, NonZeroTrailingBits };
  Kind kind;
  // 0-based byte offset in the decoded text: for a bad length the text's
  // length minus one, for a bad symbol its position, for non-zero trailing
  // bits the position of the last character.
  size_t offset = 0;

  // "invalid length", "invalid symbol" or "non-zero trailing bits".
  std::string_view kind_text() const;
  // "<kind text> at <offset>".
  std::string text() const;
  bool operator==(const Base32Error&) const = default;
};

// Decodes upper-case base32; lower-case letters are invalid symbols.
proto::Expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text);

// Encodes in lower case, without padding.
std::string base32_encode_lower(std::span<const uint8_t> bytes);

}  // namespace tovira::enroll
