#include "proto/debug_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tovira::proto {
namespace {

// Control, format, surrogate, private-use and unassigned characters and the
// separators other than the plain space do not print. Neither do grapheme
// extenders (combining marks and the like): on their own they would merge
// with the character before them, the opening quote included.
bool is_printable(UChar32 c) {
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

}  // namespace tovira::proto
