/*
 * Reads and writes UDP socket addresses as text and parses a comma-separated peer table of
 * endpoint-id@address entries. parse_socket_address takes either "[ipv6]:port" or "ipv4:port" with
 * a decimal port. parse_peer_table runs it on each entry's address, so both follow the same
 * address rules, and format_socket_address writes the bracketed IPv6 form back.
 */
#include "p2p/address.hpp"

#include <charconv>

namespace tovira::p2p {

namespace asio = boost::asio;
using asio::ip::udp;

Result<udp::endpoint> parse_socket_address(std::string_view text, bool allow_port_zero) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error(fmt::format("`{}` is not an address: expected [ipv6]:port", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // The first and last colon must be the same, so there is exactly one colon. An unbracketed
    // IPv6 text has several colons and fails here.
    if (colon == std::string_view::npos || text.find(':') != colon)
      return Error(fmt::format("`{}` is not an address: expected ip:port", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be all decimal digits in 1..65535; 0 is allowed only when allow_port_zero is
  // set.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || (value == 0 && !allow_port_zero) ||
      value > 65535)
    return Error(fmt::format("`{}` is not an address: bad port", text));
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec) return Error(fmt::format("`{}` is not an address: bad IP address", text));
  // The bracketed form also accepts an IPv4 host, but an IPv6 host without brackets is refused.
  if (ip.is_v6() && text.front() != '[')
    return Error(fmt::format("`{}` is not an address: IPv6 needs brackets", text));
  return udp::endpoint(ip, uint16_t(value));
}

std::string format_socket_address(const udp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

Result<std::vector<PeerAddress>> parse_peer_table(std::string_view text) {
  std::vector<PeerAddress> out;
  size_t start = 0;
  // The loop continues while start <= size, so a trailing comma still yields an empty final item
  // to skip. It breaks once no comma remains.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Blank items are skipped, so "a, ,b," yields two entries. Each entry splits at its first '@',
    // and errors name the whole item.
    if (!item.empty()) {
      size_t at = item.find('@');
      if (at == std::string_view::npos)
        return Error(fmt::format("`{}` is not an entry: expected <endpoint-id>@<ip:port>", item));
      TV_TRY_CTX(auto id, parse_endpoint_id(item.substr(0, at)), "`{}`", item);
      TV_TRY_CTX(auto addr, parse_socket_address(item.substr(at + 1)), "`{}`", item);
      out.push_back({id, addr});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace tovira::p2p
