// One enrollment attempt with a machine over "tovira/0": send the token's
// credential and the user's key, read replies until the signed certificate
// arrives or the attempt fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "enroll/context.hpp"
#include "enroll/enrollment.hpp"
#include "keys/keys.hpp"
#include "proto/control.hpp"

namespace tovira::p2p {
class Endpoint;
}

namespace tovira::enroll {

inline constexpr std::string_view kEnrollAlpn = "tovira/0";
inline constexpr std::string_view kRelayClientName = "tovira-relay 0.0.1";
inline constexpr uint32_t kRequestedValidDays = 365;
inline constexpr size_t kReadChunk = 16'384;

// Whether a token expiring at `expires_unix` is expired at `now`: only once
// the whole seconds since 1970 exceed it; never for a clock before 1970.
bool token_expired(uint64_t expires_unix, std::chrono::system_clock::time_point now);

// The two requests the relay sends, in order.
proto::ControlRequest make_hello(const std::vector<uint8_t>& credential, std::string_view label);
proto::ControlRequest make_cert_request(std::string public_key_line, std::string_view label, proto::Role role,
                                        std::string_view public_name);

boost::asio::awaitable<Result<Enrollment>> enroll_with_machine(std::shared_ptr<p2p::Endpoint> endpoint,
                                                               std::string_view public_name,
                                                               std::string_view known_hosts_line,
                                                               std::string_view token, keys::PublicKey key,
                                                               std::string_view label, ExchangeLimits limits = {});

}  // namespace tovira::enroll
