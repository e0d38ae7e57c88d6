// Binding a TCP listener from an address text, the one way every listener of
// the relay is bound, and what the accept loops do about a failed accept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace tovira::net {

// Resolves `address` ("a.b.c.d:port", "[v6]:port" or "name:port", a name
// looked up off the runtime threads) and binds the first resolved address
// that takes a listening socket with address reuse and a backlog of 128.
// Errors: "invalid socket address: no port", "invalid port value", "could not
// resolve to any address", or the system's error for the last address tried.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> bind_listener(std::string address);

// Whether a failed accept ran out of something that comes back by itself:
// descriptors of the process (EMFILE) or of the system (ENFILE), socket
// buffers (ENOBUFS) or memory (ENOMEM). The pending connection stays in the
// backlog, so an accept loop pauses for kAcceptPause and tries again rather
// than ending or spinning on it.
bool is_resource_exhaustion(const boost::system::error_code& ec);
inline constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace tovira::net
