// Copying one direct-tcpip channel to and from a machine's stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "p2p/endpoint.hpp"
#include "ssh/channel.hpp"

namespace tovira::relay {

// Copies bytes both ways until either side ends or fails; an end of either
// side ends the whole forward. Then closes the channel, closes the machine's
// connection with code 0 and "done", and logs the close. Owns everything.
boost::asio::awaitable<void> pump_forward(ssh::Channel channel, p2p::Connection connection, p2p::Stream stream,
                                          std::optional<boost::asio::ip::tcp::endpoint> peer, std::string daemon);

}  // namespace tovira::relay
