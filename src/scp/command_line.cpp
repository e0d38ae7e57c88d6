/*
 * Turns the text of an scp command into a source request: split_words cuts it into words, and
 * read_scp_command_line scans those words for flags and the path.
 */
#include "scp/command_line.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.hpp"

namespace tovira::scp {
std::optional<SourceRequest> read_scp_command_line(std::span<const std::string_view> words) {
  bool source = false;
  bool recursive = false;
  std::optional<std::string> path;
  for (std::string_view word : words) {
    if (word == "--") continue;
    // Until a path is seen, words starting with '-' are flag groups. After that, every word except
    // "--" replaces the path, dashed or not, so the last word wins.
    if (!path) {
      if (word == "-") continue;
      if (word.front() == '-') {
        for (char flag : word.substr(1)) {
          if (flag == 'f') source = true;
          else if (flag == 'r') recursive = true;
          else if (flag == 't') return std::nullopt;
        }
        continue;
      }
    }
    // Quotes a shell would have removed: double quotes outside, then apostrophes.
    path = std::string(text::strip_both(text::strip_both(word, '"'), '\''));
  }
  if (!source || !path) return std::nullopt;
  return SourceRequest{std::move(*path), recursive};
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    // U8_NEXT moves i past one code point and sets c negative for an ill-formed sequence; such a
    // sequence then counts as part of a word.
    U8_NEXT(p, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      words.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start)));
  return words;
}

}  // namespace tovira::scp
