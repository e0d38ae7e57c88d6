// Text helpers: UTF-8 checks and decoding, Unicode white space and case,
// text from elsewhere made safe to show on a terminal or to put in a log
// line, and the debug quoting of a text.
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

// A text from outside for a log line: the control characters (C0, DEL, C1)
// escaped as in debug_str (\t, \r, \n, \0, else \u{..}), bytes that are not
// UTF-8 as \u{fffd}, and everything else unchanged, quotes and backslashes
// included, without surrounding quotes. So no client can break a log line or
// send terminal sequences through one, and a text without controls reads as
// it is. (Unlike terminal_safe, tab and line feed are escaped too: a log
// line stays one line.)
std::string escape_controls(std::string_view utf8);

// Debug quoting of a text: between double quotes, with backslash escapes for
// the backslash, the double quote, tab, carriage return, line feed and NUL, and
// \u{..} (lower-case hex) for every other character that does not print
// (controls, format characters, separators other than the space, surrogates,
// private-use and unassigned code points, and grapheme extenders).
void append_debug_str(std::string& out, std::string_view utf8);
std::string debug_str(std::string_view utf8);

// Lower-case hexadecimal of the bytes.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace tovira::text
