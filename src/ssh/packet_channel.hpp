// The packet interface between the transport and the layers above it (user
// authentication, connection protocol): they read and write payloads, and
// never see the transport itself. Transport implements it; tests of the
// upper layers implement it without a socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/protocol.hpp"

namespace tovira::ssh {

class PacketChannel {
 public:
  virtual ~PacketChannel() = default;
  // The next payload for the upper layers (message type first). Errors carry
  // a TransportErrc; TransportErrc::disconnected is the client's clean end.
  virtual boost::asio::awaitable<Result<wire::Bytes>> read_packet() = 0;
  // Like read_packet(), as a view that stays valid until the next read call.
  // Transport returns it without copying; this default copies read_packet()'s
  // result into the channel.
  virtual boost::asio::awaitable<Result<wire::ByteView>> read_packet_view();
  // Sends one payload (message type first).
  virtual boost::asio::awaitable<Status> write_packet(wire::ByteView payload) = 0;
  // The exchange hash of the first key exchange; empty before it.
  virtual wire::ByteView session_id() const = 0;
  // Sequence number of the packet last returned by read_packet(), as
  // SSH_MSG_UNIMPLEMENTED must name it.
  virtual uint32_t last_read_sequence() const = 0;
  // Sends SSH_MSG_UNIMPLEMENTED for the packet with sequence number `seq`.
  virtual boost::asio::awaitable<Status> send_unimplemented(uint32_t seq) = 0;
  // Sends SSH_MSG_DISCONNECT (best effort) and closes the connection. Later
  // reads and writes fail with TransportErrc::local_disconnect.
  virtual boost::asio::awaitable<void> disconnect(DisconnectReason reason, std::string_view description) = 0;
  // Calls `callback` once, on the link's executor and outside any call into
  // the link, when the link has ended (a failure, a time-out, the client's
  // disconnect or a local close), with the error that ended it; at once when
  // it already has. Replaces an earlier callback. The default never calls it.
  virtual void on_end(std::function<void(const Error&)> callback);

 private:
  wire::Bytes last_read_;  // what the default read_packet_view() returned
};

}  // namespace tovira::ssh
