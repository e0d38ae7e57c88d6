// The stand-in machine's side of "tovira/0": it checks the credential of a
// token it printed and signs the user's key with its Ed25519 identity key.
// Faults can be switched on to exercise the relay's error handling.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/identity.hpp"
#include "proto/control.hpp"

namespace tovira::standin {

inline constexpr std::string_view kEnrollAlpn = "tovira/0";

enum class Fault {
  None,
  Rejected,     // Rejected instead of a certificate
  Error,        // HelloOk, then Error
  Unexpected,   // HelloOk, then Pong
  Oversize,     // a frame header over the size limit, and nothing else
  Undecodable,  // a HelloOk whose body is cut short
  Silence,      // reads the requests and never answers
  CloseEarly,   // HelloOk, then the send side is finished
  Preamble,     // HelloOk, Sessions and a SessionEvent before the certificate
};

// "rejected", "error", ..., "preamble"; "none" for Fault::None.
std::optional<Fault> parse_fault(std::string_view name);

struct EnrollOptions {
  std::string hostname = "standin.example";
  // The user named in the certificate and the ssh_config fragment.
  std::string principal;
  // "<endpoint-id> <host key line>" lines for known_hosts; empty: none.
  std::string known_hosts;
  Fault fault = Fault::None;
  std::string rejected_reason = "this token was revoked";
  // Texts of a hostile machine, to show how the relay passes them on: the
  // message of Fault::Error, the key id in place of the request's label,
  // and text appended to the ssh_config fragment.
  std::string error_message = "signing is switched off";
  std::optional<std::string> key_id;
  std::string extra_config;
  // Large and slow replies: the ssh_config is padded with comment lines to
  // at least this many bytes (0: no padding), and each reply frame is
  // written in pieces of this many bytes with a pause after each (0: whole).
  size_t config_bytes = 0;
  size_t piece_bytes = 0;
  std::chrono::milliseconds piece_pause{0};
};

// A fresh credential that this key accepts: 16 random bytes and their MAC.
std::vector<uint8_t> make_credential(const p2p::SecretKey& key);
bool check_credential(const p2p::SecretKey& key, const std::vector<uint8_t>& credential);

// The token text for this machine, reachable at `address`.
std::string make_token(const p2p::SecretKey& key, const boost::asio::ip::udp::endpoint& address, proto::Role role,
                       uint64_t expires_unix);

// The ssh_config fragment for an alias: the machine's host block through the
// jump destination "user@host[:port]", and the jump host's own block.
std::string ssh_config_fragment(std::string_view alias, std::string_view endpoint_id, std::string_view user,
                                std::string_view jump);

class EnrollService {
 public:
  EnrollService(p2p::SecretKey key, EnrollOptions options);

  // Answers one "tovira/0" connection; returns when the connection has ended.
  boost::asio::awaitable<void> serve(p2p::Connection connection);

  // Certificate requests received so far.
  uint64_t requests_served() const { return served_.load(); }
  // Called after each certificate request is read, with the running count
  // and the two requests, before it is answered.
  std::function<void(uint64_t, const proto::request::Hello&, const proto::request::SshCertRequest&)> on_request;

 private:
  // The frames that answer a certificate request, as the fault says.
  Result<std::vector<proto::Bytes>> answer_frames(const proto::request::SshCertRequest& req);

  p2p::SecretKey key_;
  EnrollOptions options_;
  std::atomic<uint64_t> served_{0};
};

}  // namespace tovira::standin
