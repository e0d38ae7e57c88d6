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
// coroutine that both reads and writes cannot stall the exchange. Beyond 8 MiB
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
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/config.hpp"

namespace tovira::ssh {

// Message numbers of the transport layer.
namespace msg {
inline constexpr uint8_t kDisconnect = 1;
inline constexpr uint8_t kIgnore = 2;
inline constexpr uint8_t kUnimplemented = 3;
inline constexpr uint8_t kDebug = 4;
inline constexpr uint8_t kServiceRequest = 5;
inline constexpr uint8_t kServiceAccept = 6;
inline constexpr uint8_t kExtInfo = 7;
inline constexpr uint8_t kKexInit = 20;
inline constexpr uint8_t kNewKeys = 21;
}  // namespace msg

// Reason codes of SSH_MSG_DISCONNECT (RFC 4253 section 11.1).
enum class DisconnectReason : uint32_t {
  host_not_allowed_to_connect = 1,
  protocol_error = 2,
  key_exchange_failed = 3,
  reserved = 4,
  mac_error = 5,
  compression_error = 6,
  service_not_available = 7,
  protocol_version_not_supported = 8,
  host_key_not_verifiable = 9,
  connection_lost = 10,
  by_application = 11,
  too_many_connections = 12,
  auth_cancelled_by_user = 13,
  no_more_auth_methods_available = 14,
  illegal_user_name = 15,
};

// What ended a session. Carried as the std::error_code of the Error values the
// transport returns (Error::code()); the Error's text says it in words.
enum class TransportErrc {
  disconnected = 1,     // the client sent SSH_MSG_DISCONNECT: a clean end, not a failure
  closed,               // the client closed the TCP connection (or it was cut)
  timeout,              // version exchange or inactivity time-out
  bad_version,          // no valid identification line
  no_common_algorithm,  // negotiation found nothing both sides support
  kex_failed,           // key exchange failed (bad share, bad message, signing failed)
  mac_failure,          // MAC or AEAD tag check failed
  protocol_error,       // malformed packet or message, message not allowed now
  io_error,             // any other socket failure
  local_disconnect,     // this side called disconnect() or close()
};
const std::error_category& transport_category();
std::error_code make_error_code(TransportErrc e);

// True when `e` is the clean end of a session (the client's DISCONNECT).
bool is_clean_disconnect(const Error& e);
// True when `e` came from the transport with kind `kind`.
bool is_transport_error(const Error& e, TransportErrc kind);

// The user-key signature algorithms announced in server-sig-algs by default.
extern const std::vector<std::string> kDefaultServerSigAlgs;

// The packet interface the upper layers need; Transport implements it, and
// tests of the upper layers can implement it without a socket.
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

 private:
  wire::Bytes last_read_;  // what the default read_packet_view() returned
};

// Algorithms chosen by the last key exchange (names as on the wire).
struct NegotiatedAlgorithms {
  std::string kex;
  std::string host_key;
  std::string cipher_c2s, cipher_s2c;
  std::string mac_c2s, mac_s2c;  // empty for AEAD ciphers
};

class Transport final : public PacketChannel {
 public:
  Transport(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sets the algorithms sent in server-sig-algs (RFC 8308) after the first
  // NEWKEYS when the client offered ext-info-c. Default kDefaultServerSigAlgs;
  // an empty list sends no EXT_INFO. Call before handshake().
  void set_server_sig_algs(std::vector<std::string> algs);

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
  // Ends the connection without a message; pending operations end, and
  // packets already queued are still written before the socket closes.
  void close();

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

template <>
struct std::is_error_code_enum<tovira::ssh::TransportErrc> : std::true_type {};
