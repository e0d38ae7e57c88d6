// The relay's SSH host key in its state directory, and the known_hosts line
// that names the relay by its public name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "keys/keys.hpp"

namespace tovira::relay {

inline constexpr std::string_view kHostKeyFileName = "host_ed25519";
inline constexpr std::string_view kHostKeyComment = "tovira-relay";

// Loads `state_dir`/host_ed25519 when its status can be read (following
// links); otherwise makes a new Ed25519 key with the comment "tovira-relay"
// and writes it there in OpenSSH format with mode 0600.
Result<keys::PrivateKey> load_or_create_host_key(const std::filesystem::path& state_dir);

// A path as text for messages: invalid UTF-8 is replaced, not refused.
std::string display_path(const std::filesystem::path& path);

struct PublicName {
  std::string host;
  uint16_t port = 22;
};

// "host:digits" gives that host and port (22 when the number does not fit 16
// bits); anything else is a host as a whole with port 22. A host in square
// brackets ("[::1]:2222", "[::1]") is given without them.
PublicName split_public_name(std::string_view public_name);

// "host key" for port 22, "[host]:port key" otherwise.
std::string make_known_hosts_line(std::string_view host, uint16_t port, std::string_view public_key_text);

}  // namespace tovira::relay
