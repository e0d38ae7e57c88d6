// Text helpers: UTF-8 checks and decoding, Unicode white space and case,
// and text from elsewhere made safe to show on a terminal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovira::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD
// (the "substitution of maximal subparts" practice of Unicode chapter 3).
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// Removes every `c` at both ends of `s`.
constexpr std::string_view strip_both(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// `c` lower-cased when it is an ASCII capital letter, else `c` itself.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Full Unicode lower-casing (context-free default mapping, as ICU's root locale).
// The input must be valid UTF-8.
std::string to_lower(std::string_view s);

// Another party's text made safe to write to a user's terminal: decoded as
// UTF-8 (invalid sequences become U+FFFD), then every C0 control character
// except tab and line feed, DEL and every C1 control character (U+0080 to
// U+009F; terminals take U+009B as CSI) is replaced by a visible escape,
// "\x1b" for C0 and DEL, "\u{9b}" for C1. Everything else stays as it is.
std::string terminal_safe(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace tovira::text
