/*
 * Helpers for UTF-8 text: validation uses ICU's decoder, lossy decoding applies the Unicode
 * well-formedness table by hand, and terminal_safe builds on both before escaping controls.
 * append_escaped is the shared core of debug_str and escape_controls, differing in quoting and in
 * which characters are escaped. Trimming and lower-casing use ICU character properties and case
 * mapping; hex converts raw bytes.
 */
#include "base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <iterator>
#include <memory>

namespace tovira::text {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  // ICU indices are int32_t, so a text longer than INT32_MAX bytes is reported as invalid before
  // decoding.
  if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// A failed sequence produces one U+FFFD for its lead byte and the continuation bytes accepted so
// far, then resumes at the failing byte. For example E2 82 'A': E2 needs three bytes, 82 is
// accepted, 'A' fails, so one U+FFFD is written and 'A' is copied. A lead byte outside the table,
// such as C0, F5 or a lone 80, gives one U+FFFD per byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode Table 3-7).
    size_t len = 0;
    // The tightened second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool good = true;
    for (size_t k = 1; k < len; ++k, ++j) {
      uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
      if (j >= n || p[j] < lo_k || p[j] > hi_k) {
        good = false;
        break;
      }
    }
    if (good) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

std::string terminal_safe(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  // Making the text valid first guarantees a continuation byte follows each 0xC2 that the loop
  // reads.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<uint8_t>(valid[i]);
    // For example ESC (0x1b) becomes "\x1b" and DEL becomes "\x7f"; tab and line feed pass
    // through.
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) {
      out += "\\x";
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    } else if (b == 0xc2 && static_cast<uint8_t>(valid[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: 0xC2 and one of 0x80 to 0x9F (the text is valid
      // UTF-8, so a continuation byte follows).
      const auto low = static_cast<uint8_t>(valid[++i]);
      out += "\\u{";
      out.push_back(digits[low >> 4]);
      out.push_back(digits[low & 15]);
      out.push_back('}');
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

namespace {

// Control, format, surrogate, private-use and unassigned characters and the
// separators other than the plain space do not print. Neither do grapheme
// extenders (combining marks and the like): on their own they would merge
// with the character before them, the opening quote included.
bool is_printable(UChar32 c) {
  // The space is checked first because its character type, U_SPACE_SEPARATOR, would otherwise
  // exclude it.
  if (c == ' ') return true;
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The escaping of both forms. `quoted`: the debug form (quotes, backslash and
// quote escaped, everything that does not print escaped); otherwise only the
// control characters are.
void append_escaped(std::string& out, std::string_view utf8, bool quoted) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t n = static_cast<int32_t>(utf8.size());
  if (quoted) out.push_back('"');
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {  // only reached for bytes that are not UTF-8
      out += "\\u{fffd}";
      continue;
    }
    if (quoted && (c == '\\' || c == '"')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (quoted ? is_printable(c) : u_charType(c) != U_CONTROL_CHAR) {
      out.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  if (quoted) out.push_back('"');
}

}  // namespace

void append_debug_str(std::string& out, std::string_view utf8) { append_escaped(out, utf8, true); }

std::string debug_str(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_debug_str(out, utf8);
  return out;
}

std::string escape_controls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  append_escaped(out, utf8, false);
  return out;
}

// An invalid byte stops the scan from either end, so invalid bytes and everything inside them are
// kept.
std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string to_lower(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // Each call opens its own root-locale case map and closes it on return.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  // The first guess is three bytes out per byte in plus 16; on overflow ICU returns the needed
  // length, and the conversion is repeated into a buffer of exactly that size.
  std::string out(s.size() * 3 + 16, '\0');
  int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(len), '\0');
    len = ucasemap_utf8ToLower(map.get(), out.data(), len, s.data(), static_cast<int32_t>(s.size()), &status);
  }
  // Any ICU failure returns the input unchanged rather than an error.
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace tovira::text
