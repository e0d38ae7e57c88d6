// The session task of one SSH connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "base/error.hpp"
#include "ssh/config.hpp"
#include "ssh/handler.hpp"

namespace tovira::ssh {

// Serves one accepted TCP connection to its end: version and key exchange,
// user authentication, then the connection protocol. The handler is called
// from the connection's strand and destroyed when this completes.
//
// The socket's executor should be a strand of a multi-threaded io_context
// (accept with boost::asio::make_strand(io)); all of the connection's work
// runs on it. A clean end (the client's disconnect) gives success.
boost::asio::awaitable<Status> serve_connection(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<const ServerConfig> config,
                                                std::unique_ptr<Handler> handler);

}  // namespace tovira::ssh
