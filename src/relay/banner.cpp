/*
 * Builds the fixed texts the relay writes to clients and to its logs; each function depends only
 * on its argument.
 */
#include "relay/banner.hpp"

#include <fmt/format.h>

namespace tovira::relay {

std::string jump_banner(std::string_view public_name) {
  return fmt::format(
      "tovira-relay: this is a jump host.\r\n"
      "  ssh -J jh@{0} <endpoint-id>   with a tovira certificate, or\r\n"
      "  scp -r enroll@{0}:<token> ~/.ssh/tovira/<machine>   to fetch one (`tovira enroll` prints the exact "
      "command)\r\n",
      public_name);
}

std::string shorten_text(std::string_view text) {
  if (text.size() <= 16) return std::string(text);
  size_t cut = 12;
  // Step back over continuation bytes so the cut lands on a character start.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string peer_text(const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  if (!peer) return "None";
  const auto address = peer->address();
  if (address.is_v6()) return fmt::format("Some([{}]:{})", address.to_string(), peer->port());
  return fmt::format("Some({}:{})", address.to_string(), peer->port());
}

}  // namespace tovira::relay
