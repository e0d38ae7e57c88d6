// Reading of an exec'd scp command line: is it a request for the source side
// (the remote end of `scp host:path localdir`), and for which path?
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovira::scp {

struct SourceRequest {
  std::string path;  // may be empty
  bool recursive = false;
};

// `words` are the words after the leading "scp". Returns the source request,
// or nothing when the command is not one (no -f, no path, or a -t flag).
std::optional<SourceRequest> read_scp_command_line(std::span<const std::string_view> words);

// Splits a valid UTF-8 text into its maximal runs of characters that are not
// Unicode White_Space.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace tovira::scp
