// User authentication (RFC 4252), server side: the "ssh-userauth" service
// request, then authentication requests until one is accepted.
//
// Only "publickey" can succeed. A request is checked in this order: the key
// (or certificate) must parse and fit the named algorithm; a certificate must
// be within its validity window and carry a good CA signature; a request
// without a signature is answered with PK_OK; a signature must verify over
// the session identifier and the request; only then is the handler asked.
// Refusals are answered after a delay measured from the request's arrival
// (config.first_auth_rejection_delay for the connection's first request,
// config.auth_rejection_delay after that); once config.max_auth_attempts
// requests have been refused, the next one ends the connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/config.hpp"
#include "ssh/handler.hpp"
#include "ssh/packet_channel.hpp"

namespace tovira::ssh {

// The data a "publickey" signature covers (RFC 4252 section 7).
wire::Bytes publickey_signed_data(wire::ByteView session_id, std::string_view user, std::string_view service,
                                  std::string_view algorithm, wire::ByteView key_blob);

// Runs until a request is accepted (success) or the connection ends (error;
// the client's own disconnect gives an error with TransportErrc::disconnected).
boost::asio::awaitable<Status> run_userauth(PacketChannel& link, const ServerConfig& config, Handler& handler);

}  // namespace tovira::ssh
