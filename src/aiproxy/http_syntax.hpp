// HTTP/1 pieces (RFC 9110) that the parts of the AI proxy share: the list of
// a head's header fields, and the characters of field names and values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovira::aiproxy {

// Header fields as (name, value) pairs, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A tchar: a character that may stand in a token, such as a field name.
constexpr bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// `s` without optional white space (spaces and horizontal tabs) at either end.
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace tovira::aiproxy
