// Texts the connection handler writes: the jump-host banner, shortened
// tokens and paths for log lines, and the peer in log form.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovira::relay {

// What a shell or a plain command receives instead of a shell.
std::string jump_banner(std::string_view public_name);

// Up to 16 bytes unchanged; a longer text gives its first 12 bytes (fewer
// when the 13th byte is inside a UTF-8 character, so no character is split)
// followed by "…".
std::string shorten_text(std::string_view text);

// "Some(192.0.2.7:50412)", "Some([2001:db8::1]:22)" or "None".
std::string peer_text(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

}  // namespace tovira::relay
