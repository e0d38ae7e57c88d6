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

}  // namespace

void append_debug_str(std::string& out, std::string_view utf8) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t n = static_cast<int32_t>(utf8.size());
  out.push_back('"');
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {  // only reached for bytes that are not UTF-8
      out += "\\u{fffd}";
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_printable(c)) {
      out.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  out.push_back('"');
}

std::string debug_str(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_debug_str(out, utf8);
  return out;
}

}  // namespace tovira::proto
