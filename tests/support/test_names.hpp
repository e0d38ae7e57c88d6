// Names of parameterised test cases, readable in the test list whatever
// bytes the case holds.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tovira::test_names {

// Bytes outside printable ASCII shown as \xNN.
inline std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

}  // namespace tovira::test_names
