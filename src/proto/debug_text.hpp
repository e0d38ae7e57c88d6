// Debug quoting of a text: between double quotes, with backslash escapes for
// the backslash, the double quote, tab, carriage return, line feed and NUL, and
// \u{..} (lower-case hex) for every other character that does not print
// (controls, format characters, separators other than the space, surrogates,
// private-use and unassigned code points, and grapheme extenders).
//
// And its unquoted form for log lines, which escapes control characters only.
#pragma once

#include <string>
#include <string_view>

namespace tovira::proto {

void append_debug_str(std::string& out, std::string_view utf8);
std::string debug_str(std::string_view utf8);

// A text from outside for a log line: the control characters (C0, DEL, C1)
// escaped as in debug_str (\t, \r, \n, \0, else \u{..}), bytes that are not
// UTF-8 as \u{fffd}, and everything else unchanged, quotes and backslashes
// included, without surrounding quotes. So no client can break a log line or
// send terminal sequences through one, and a text without controls reads as
// it is.
std::string escape_controls(std::string_view utf8);

}  // namespace tovira::proto
