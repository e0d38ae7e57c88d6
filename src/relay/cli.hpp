// The relay's command line: nine long options, six of them with an
// environment fallback, parsed into Cli.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tovira::relay {

// Outside services named by the defaults, fixed at build time.
inline constexpr std::string_view kDefaultPublicHost = "relay.tovira.dev";
inline constexpr std::string_view kDefaultAiUpstream = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kDefaultWebOrigin = "https://app.tovira.dev";
// The peer-to-peer network the relay dials machines over, named in the about text.
inline constexpr std::string_view kNetworkName = "QUIC";

struct Cli {
  std::string listen;
  std::filesystem::path state;
  uint64_t per_ip = 0;
  uint64_t max_conns = 0;
  std::string public_name;  // --public
  std::optional<std::string> http;
  std::string ai_upstream;
  std::string ai_origins;
  uint64_t ai_max_inflight = 0;
};

// The integer rule of the three limits: decimal ASCII digits with at most one
// leading "+", no blanks, no other sign, no prefix or separator, at most
// 2^64-1. The error text says why a value is refused.
Result<uint64_t> parse_limit(std::string_view text);

// The parser ended the process instead of giving a Cli: the text for
// standard output (help) or standard error (usage error) and the exit status
// (0 for help, 2 for everything else).
struct CliExit {
  int status = 2;
  std::string out;
  std::string err;
};

// Parses `args` (the first is the program name) with the environment
// fallbacks, which are read from the process environment during the call.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace tovira::relay
