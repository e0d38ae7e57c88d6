// Reading an upstream answer's head from its header lines.
#include "aiproxy/answer_head.hpp"

#include <unordered_map>

#include "aiproxy/http_syntax.hpp"
#include "base/text.hpp"

namespace tovira::aiproxy {

namespace {

// A field value as it may go on to the browser: CR, LF, NUL and the other
// control bytes (HTAB aside) become spaces.
std::string clean_value(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) c = ' ';
  }
  return out;
}

// Names in the order each first arrived, the values of one name together.
HeaderList group_by_name(HeaderList raw) {
  std::unordered_map<std::string, size_t> slot;
  std::vector<std::vector<std::string>> values;
  std::vector<std::string> names;
  for (auto& [name, value] : raw) {
    auto [it, fresh] = slot.try_emplace(name, names.size());
    if (fresh) {
      names.push_back(name);
      values.emplace_back();
    }
    values[it->second].push_back(std::move(value));
  }
  HeaderList out;
  out.reserve(raw.size());
  for (size_t i = 0; i < names.size(); ++i)
    for (auto& v : values[i]) out.emplace_back(names[i], std::move(v));
  return out;
}

}  // namespace

bool AnswerHead::take_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    raw_.clear();
    status_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      size_t i = sp + 1, digits = 0;
      for (; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      if (digits == 3) status_ = code;
    }
  } else if (line.empty()) {
    if (status_ >= 200) return true;
    raw_.clear();  // an interim 1xx answer
  } else if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the value before it.
    if (!raw_.empty()) {
      auto& v = raw_.back().second;
      std::string more = clean_value(trim_ows(line));
      if (!v.empty() && !more.empty()) v += ' ';
      v += more;
    }
  } else {
    // Whitespace before the colon is removed; a line without a token name is dropped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view raw_name = trim_ows(line.substr(0, colon));
      bool token = !raw_name.empty();
      for (unsigned char c : raw_name) token = token && is_tchar(c);
      if (token) {
        std::string name(raw_name);
        for (char& c : name) c = text::ascii_lower(c);
        raw_.emplace_back(std::move(name), clean_value(trim_ows(line.substr(colon + 1))));
      }
    }
  }
  return false;
}

HeaderList AnswerHead::take_fields() { return group_by_name(std::move(raw_)); }

void AnswerHead::reset() {
  status_ = 0;
  raw_.clear();
}

}  // namespace tovira::aiproxy
