// SSH transport layer, server side (RFC 4253 with RFC 8308 extension
// negotiation and OpenSSH's strict key exchange).
//
// A Transport owns one accepted TCP socket. handshake() runs the version
// exchange and the first key exchange; after that the upper layers (user
// authentication, connection protocol) exchange payloads with read_packet()
// and write_packet(). Key re-exchange, IGNORE, DEBUG and UNIMPLEMENTED are
// handled inside; the caller only sees messages of type 5 and 6 (service
// request/accept) and 50 and above.
//
// Threading: every call on one Transport must be made from the executor of
// its socket (use a strand executor for the socket when the io_context runs on
// several threads). Several coroutines may call write_packet() at once; their
// packets go out one at a time, in the order of the calls. One coroutine at a time may read, and some coroutine must
// keep reading (a reader loop) for a key re-exchange to complete. While one
// runs, upper-layer packets are held back and sent right after the server's
// NEWKEYS: write_packet() then completes once the packet is held, so a
// coroutine that both reads and writes cannot stall the exchange. Beyond 4 MiB
// held, writers wait for the exchange to finish.
//
// Writing: write_packet() encrypts the packet into an output queue and
// completes; the queue is written to the socket in the background, many
// packets per system call. Writers wait only while more than 256 KiB are
// queued. A failed socket write ends the transport: later calls return the
// error.
//
// Destroying a Transport, or close(), ends the connection; calls still waiting
// inside it (on the same executor) then end with
// TransportErrc::local_disconnect. Packets already queued are still written
// (for up to 10 s) before the socket closes. disconnect() waits until they and
// its DISCONNECT are written.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/config.hpp"
#include "ssh/packet_channel.hpp"
#include "ssh/protocol.hpp"

namespace tovira::ssh {

class Transport final : public PacketChannel {
 public:
  Transport(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Version exchange and the first key exchange.
  boost::asio::awaitable<Status> handshake();

  boost::asio::awaitable<Result<wire::Bytes>> read_packet() override;
  // Like read_packet(), without a copy: the view into the receive buffer
  // stays valid until the next read call.
  boost::asio::awaitable<Result<wire::ByteView>> read_packet_view() override;
  boost::asio::awaitable<Status> write_packet(wire::ByteView payload) override;
  wire::ByteView session_id() const override;
  uint32_t last_read_sequence() const override;
  boost::asio::awaitable<Status> send_unimplemented(uint32_t seq) override;
  boost::asio::awaitable<void> disconnect(DisconnectReason reason, std::string_view description) override;
  void on_end(std::function<void(const Error&)> callback) override;
  // Ends the connection without a message; pending operations end, and
  // packets already queued are still written before the socket closes.
  void close();
  // Ends the connection at once, without a message: calls in progress and
  // later calls return `reason`.
  void abort(Error reason);

  boost::asio::any_io_executor get_executor();
  // The client's address, read when the Transport was made.
  const boost::asio::ip::tcp::endpoint& remote_endpoint() const;
  // The client's identification line, without the line end.
  std::string_view client_version() const;
  const NegotiatedAlgorithms& algorithms() const;
  bool strict_kex() const;
  // Number of completed key exchanges (1 after handshake()).
  uint64_t kex_count() const;

  struct Impl;

 private:
  // Shared with every call in progress, so none outlives the state it uses.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovira::ssh
