// Where an endpoint id can be reached: the hints a caller passes to connect,
// and the operator's static table from TOVIRA_RELAY_PEERS.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "p2p/identity.hpp"

namespace tovira::p2p {

// A relay server of the network, by URL. Kept, but this endpoint has no relay
// servers and cannot dial through one.
struct RelayServerHint {
  std::string url;
  bool operator==(const RelayServerHint&) const = default;
};

// A direct UDP address of the peer.
struct IpSocketHint {
  boost::asio::ip::udp::endpoint address;
  bool operator==(const IpSocketHint&) const = default;
};

// A transport of the network's own numbering with opaque data. Kept, never used.
struct CustomTransportHint {
  uint64_t transport_id = 0;
  std::vector<uint8_t> data;
  bool operator==(const CustomTransportHint&) const = default;
};

using AddressHint = std::variant<RelayServerHint, IpSocketHint, CustomTransportHint>;

struct PeerAddress {
  EndpointId id;
  boost::asio::ip::udp::endpoint address;
  bool operator==(const PeerAddress&) const = default;
};

// Name of the environment variable holding the static table.
inline constexpr const char* kPeersEnv = "TOVIRA_RELAY_PEERS";

// Parses "<endpoint-id>@<ip:port>" entries separated by commas ("[v6]:port"
// for IPv6). Blanks around an entry and empty entries are skipped.
Result<std::vector<PeerAddress>> parse_peer_table(std::string_view text);

// Parses "ip:port" or "[ipv6]:port"; port 0 (any free port) only for a listen address.
Result<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text, bool allow_port_zero = false);

// "127.0.0.1:4433" or "[::1]:4433".
std::string format_socket_address(const boost::asio::ip::udp::endpoint& address);

}  // namespace tovira::p2p
