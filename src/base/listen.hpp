// Binding a TCP listener from an address text, the one way every listener of
// the relay is bound.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/error.hpp"

namespace tovira::net {

// Resolves `address` ("a.b.c.d:port", "[v6]:port" or "name:port", a name
// looked up off the runtime threads) and binds the first resolved address
// that takes a listening socket with address reuse and a backlog of 128.
// Errors: "invalid socket address: no port", "invalid port value", "could not
// resolve to any address", or the system's error for the last address tried.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener(std::string address);

}  // namespace tovira::net
