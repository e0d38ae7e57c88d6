// The connection protocol (RFC 4254) after user authentication: channels,
// flow control, channel and global requests, and the calls into the handler.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/error.hpp"
#include "ssh/config.hpp"
#include "ssh/handler.hpp"
#include "ssh/packet_channel.hpp"

namespace tovira::ssh {

// Runs the connection protocol until the client disconnects (a clean end:
// success) or the connection fails. Must be started on the link's executor,
// a strand. The handler is called from that strand and is not used after the
// returned awaitable completes.
boost::asio::awaitable<Status> run_connection(std::shared_ptr<PacketChannel> link,
                                              std::shared_ptr<const ServerConfig> config, Handler& handler);

}  // namespace tovira::ssh
