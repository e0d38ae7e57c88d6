/*
 * Renders an Error's chain of texts: alternate() joins them on one line, while report() puts the
 * outermost first and lists the causes below, indenting each cause's later lines so they line up
 * under its first.
 */
#include "base/error.hpp"

namespace tovira {

std::string Error::alternate() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {
// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(indent);
    start = nl + 1;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = chain_.front();
  auto causes = this->causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0], "    ");
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    // The index is right-aligned in five columns, so "    0: " takes seven characters, which
    // matches the seven-space indent for that cause's later lines.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace tovira
