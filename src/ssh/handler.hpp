// What an application plugs into the SSH server: the decisions on logins and
// channels. Everything not decided here gets the server's own answer:
//   - channel requests "pty-req": SSH_MSG_CHANNEL_SUCCESS, "env" and
//     "x11-req": SSH_MSG_CHANNEL_FAILURE, each only when a reply was asked
//     for; "window-change", "signal": no answer; none of these five is
//     queued on the channel; "auth-agent-req@openssh.com":
//     SSH_MSG_REQUEST_FAILURE; any other name: SSH_MSG_CHANNEL_FAILURE when a
//     reply was asked for;
//   - global requests: SSH_MSG_REQUEST_FAILURE, whatever want-reply says;
//   - channel types other than "session" and "direct-tcpip": refused; opens
//     beyond ServerConfig::max_channels: refused with "Resource shortage".
//
// The server calls a connection's handler from that connection's strand, one
// call at a time, in the order of the client's messages; a call may wait (a
// direct-tcpip open may take seconds) while the connection goes on moving data
// and window adjustments for its other channels. The handler belongs to the
// connection and is destroyed when the connection ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/channel.hpp"
#include "ssh/config.hpp"

namespace tovira::keys {
class PublicKey;
struct Certificate;
}  // namespace tovira::keys

namespace tovira::ssh {

namespace detail {
struct ConnectionCore;
}

// Reason codes of SSH_MSG_CHANNEL_OPEN_FAILURE (RFC 4254 section 5.1).
enum class OpenFailure : uint32_t {
  administratively_prohibited = 1,
  connect_failed = 2,
  unknown_channel_type = 3,
  resource_shortage = 4,
};

// The fixed description sent with a refusal code.
std::string_view open_failure_description(OpenFailure code);

// The answer to a channel open.
struct OpenAnswer {
  bool accepted = false;
  OpenFailure code = OpenFailure::administratively_prohibited;
  std::string description;

  static OpenAnswer accept() { return OpenAnswer{true, OpenFailure::administratively_prohibited, {}}; }
  static OpenAnswer refuse(OpenFailure code) {
    return OpenAnswer{false, code, std::string(open_failure_description(code))};
  }
  static OpenAnswer refuse(OpenFailure code, std::string description) {
    return OpenAnswer{false, code, std::move(description)};
  }
};

// The fields of a "direct-tcpip" open (RFC 4254 section 7.2).
struct ForwardRequest {
  std::string host;
  uint32_t port = 0;
  std::string originator_address;
  uint32_t originator_port = 0;
};

// The connection as the handler sees it during a call: answers and sends by
// channel id, for channels whether or not the handler still holds their
// handle. Valid for the duration of the handler call it is passed to; the
// executor may be kept.
class Session {
 public:
  explicit Session(detail::ConnectionCore& core) : core_(core) {}

  // The connection's strand; tasks started on it run beside the connection.
  boost::asio::any_io_executor executor() const;
  // The server's configuration.
  const ServerConfig& config() const;

  // SSH_MSG_CHANNEL_SUCCESS / SSH_MSG_CHANNEL_FAILURE for the channel's latest
  // request, sent only when that request asked for a reply; the record is
  // cleared either way. Unknown channel ids do nothing.
  boost::asio::awaitable<Status> channel_success(uint32_t channel_id);
  boost::asio::awaitable<Status> channel_failure(uint32_t channel_id);

  // Sends on a channel by id; an id that is not open is an error.
  boost::asio::awaitable<Status> send_data(uint32_t channel_id, wire::ByteView bytes);
  boost::asio::awaitable<Status> send_exit_status(uint32_t channel_id, uint32_t status);
  boost::asio::awaitable<Status> send_eof(uint32_t channel_id);
  boost::asio::awaitable<Status> close(uint32_t channel_id);

 private:
  detail::ConnectionCore& core_;
};

class Handler {
 public:
  virtual ~Handler() = default;

  // A "publickey" request whose signature verified with `key`. True accepts
  // the login. Default: refuse.
  virtual boost::asio::awaitable<bool> check_key_login(std::string_view user, const keys::PublicKey& key);
  // A "publickey" request with an OpenSSH certificate: the certificate is
  // within its validity window, its CA signature verified and the request's
  // signature verified with the certified key. Default: refuse.
  virtual boost::asio::awaitable<bool> check_certificate_login(std::string_view user,
                                                               const keys::Certificate& certificate);

  // SSH_MSG_CHANNEL_OPEN of type "session". The handle may be kept or handed
  // to a task; sends on it wait until the confirmation has gone out.
  // Default: refuse, administratively prohibited.
  virtual boost::asio::awaitable<OpenAnswer> park_session_channel(Session& session, Channel channel);
  // SSH_MSG_CHANNEL_OPEN of type "direct-tcpip". Default: refuse,
  // administratively prohibited.
  virtual boost::asio::awaitable<OpenAnswer> open_forward_channel(Session& session, Channel channel,
                                                                  ForwardRequest request);

  // Channel requests on an open channel; the request is already in the
  // channel's queue. Defaults: channel failure.
  virtual boost::asio::awaitable<Status> shell_request(Session& session, uint32_t channel_id);
  virtual boost::asio::awaitable<Status> exec_request(Session& session, uint32_t channel_id,
                                                      wire::Bytes command);
  virtual boost::asio::awaitable<Status> subsystem_request(Session& session, uint32_t channel_id,
                                                           std::string name);
  // SSH_MSG_CHANNEL_EOF on an open channel, already queued. Default: nothing.
  virtual boost::asio::awaitable<Status> channel_eof(Session& session, uint32_t channel_id);
};

}  // namespace tovira::ssh
