// Debug quoting of a text: between double quotes, with backslash escapes for
// the backslash, the double quote, tab, carriage return, line feed and NUL, and
// \u{..} (lower-case hex) for every other character that does not print
// (controls, format characters, separators other than the space, surrogates,
// private-use and unassigned code points, and grapheme extenders).
#pragma once

#include <string>
#include <string_view>

namespace tovira::proto {

void append_debug_str(std::string& out, std::string_view utf8);
std::string debug_str(std::string_view utf8);

}  // namespace tovira::proto
