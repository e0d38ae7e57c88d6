// The relay's side of one SSH connection: login decisions, session channels
// with the jump-host banner and the enrollment routes, and direct-tcpip
// forwards to proven machines.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "enroll/context.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"
#include "relay/limiter.hpp"
#include "relay/relay_state.hpp"
#include "ssh/handler.hpp"

namespace tovira::relay {

// The only user name a plain-key login is accepted for.
inline constexpr std::string_view kEnrollUser = "enroll";
// Protocol identifier of a forward to a machine's sshd.
inline constexpr std::string_view kForwardAlpn = "tovira-ssh/0";
inline constexpr std::chrono::seconds kForwardDialLimit{20};
inline constexpr size_t kForwardBuffer = 32 * 1024;

// The machine a certificate proves at `now` (whole seconds since the epoch;
// absent when the clock reads before it): the CA key's 64 hex digits, when
// the CA key is Ed25519, the certificate is a user certificate, its CA
// signature verifies and valid_after <= now < valid_before.
std::optional<std::string> proven_daemon(const keys::Certificate& certificate, std::optional<uint64_t> now);

class RelayHandler final : public ssh::Handler {
 public:
  RelayHandler(RelayState state, enroll::EnrollContext context,
               std::optional<boost::asio::ip::tcp::endpoint> peer);

  boost::asio::awaitable<bool> check_key_login(std::string_view user, const keys::PublicKey& key) override;
  boost::asio::awaitable<bool> check_certificate_login(std::string_view user,
                                                       const keys::Certificate& certificate) override;

  boost::asio::awaitable<ssh::OpenAnswer> park_session_channel(ssh::Session& session, ssh::Channel channel) override;
  boost::asio::awaitable<ssh::OpenAnswer> open_forward_channel(ssh::Session& session, ssh::Channel channel,
                                                               ssh::ForwardRequest request) override;

  boost::asio::awaitable<Status> shell_request(ssh::Session& session, uint32_t channel_id) override;
  boost::asio::awaitable<Status> exec_request(ssh::Session& session, uint32_t channel_id,
                                              wire::Bytes command) override;
  boost::asio::awaitable<Status> subsystem_request(ssh::Session& session, uint32_t channel_id,
                                                   std::string name) override;
  boost::asio::awaitable<Status> channel_eof(ssh::Session& session, uint32_t channel_id) override;

  // Banner, exit status 1 and close on the channel; no end of file, errors ignored.
  boost::asio::awaitable<void> send_jump_banner(ssh::Session& session, uint32_t channel_id);

  const enroll::EnrollContext& enroll_context() const { return context_; }
  const std::unordered_set<std::string>& proven_daemons() const { return proven_; }
  uint64_t held_forward_slots() const { return slots_.held(); }

 private:
  std::optional<ssh::Channel> take_parked(uint32_t channel_id);
  // Lets go of parked channels that have ended (the client closed them, or
  // their queue overflowed): nothing can take them any more, and what they
  // queued would only hold memory.
  void drop_ended_parked();
  std::string peer_log() const;

  RelayState state_;
  enroll::EnrollContext context_;
  std::optional<boost::asio::ip::tcp::endpoint> peer_;
  std::unordered_set<std::string> proven_;
  std::unordered_map<uint32_t, ssh::Channel> parked_;
  // Gives every slot back when the handler is dropped.
  HeldForwardSlots slots_;
};

// A handler for a newly accepted connection; its enrollment cache locks on a
// strand of `executor`.
std::unique_ptr<RelayHandler> new_relay_handler(boost::asio::any_io_executor executor, const RelayState& state,
                                                std::optional<boost::asio::ip::tcp::endpoint> peer);

}  // namespace tovira::relay
