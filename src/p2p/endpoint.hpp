// A QUIC (v1) endpoint of the peer-to-peer network. Peers are named by their
// Ed25519 endpoint id; TLS 1.3 runs with raw public keys (RFC 7250) on both
// sides, and ALPN carries the protocol identifier. A dialler accepts the
// connection only when the peer's key is exactly the id it dialled; an
// acceptor refuses protocol identifiers it does not serve.
//
// A connection and its streams live on one executor, the connection's home.
// A dialled connection's home is the executor connect() was awaited from,
// which must run one handler at a time (a strand, or an io_context run by
// one thread), and it has a UDP socket of its own. The connections peers
// open share the endpoint's sockets and live on its strand. The operations
// below may be awaited from any executor: on the home they run in place,
// elsewhere as a task on the home.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/address.hpp"
#include "p2p/identity.hpp"

namespace tovira::p2p {

namespace detail {
class EndpointCore;
class ConnCore;
class StreamCore;
struct ConnHandle;
}  // namespace detail

// How the peer ended a connection, when it did so with CONNECTION_CLOSE and
// the endpoint was asked to record it (BindOptions::record_peer_close).
struct PeerClose {
  bool application = false;  // application error code (else a transport one)
  uint64_t code = 0;
  std::string reason;
};

class Stream;

class Connection {
 public:
  Connection() = default;

  // Opens a bidirectional stream (waits while the peer allows no more).
  boost::asio::awaitable<Result<Stream>> open_bi();
  // Waits for the next bidirectional stream that the peer opens.
  boost::asio::awaitable<Result<Stream>> accept_bi();
  // Closes the connection with an application error code and a reason.
  // Stream data already written is delivered first (for at most 2 s); the
  // call itself does not wait.
  void close(uint64_t code, std::string_view reason);
  // Resolves when the connection has ended, for whatever reason.
  boost::asio::awaitable<void> wait_closed();

  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  // The connection's home.
  boost::asio::any_io_executor executor() const;
  // Set once the peer has closed the connection, when recording is on.
  std::optional<PeerClose> peer_close() const;

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  friend class detail::ConnCore;
  friend class Endpoint;
  friend class Stream;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

// One bidirectional stream. Keeps its connection alive.
class Stream {
 public:
  Stream() = default;

  // Reads up to buf.size() bytes; 0 means the peer finished its side.
  boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf);
  // Queues all of `data` for sending; waits while the send buffer is full.
  boost::asio::awaitable<Status> write_all(std::span<const uint8_t> data);
  // Ends the send side once everything written has been sent.
  boost::asio::awaitable<Status> finish();
  // Abandons both directions with an application error code (RESET_STREAM
  // and STOP_SENDING).
  void reset(uint64_t code);

  int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> s)
      : conn_(std::move(conn)), stream_(std::move(s)) {}
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> stream_;
};

struct BindOptions {
  // The identity; a fresh one is made when absent.
  std::optional<SecretKey> secret_key;
  // Where to listen. Absent: an ephemeral port on 0.0.0.0 and on [::].
  std::optional<boost::asio::ip::udp::endpoint> listen;
  // Protocol identifiers served to incoming connections; empty: the endpoint
  // never accepts.
  std::vector<std::string> alpns;
  // Called on the endpoint's strand, the accepted connection's home, for
  // each accepted connection (after the handshake, with one of `alpns`
  // negotiated).
  std::function<void(Connection)> on_accept;
  // Keeps the peer's CONNECTION_CLOSE code and reason for peer_close(). Costs
  // per-packet work; meant for test peers.
  bool record_peer_close = false;
  // Environment table of known peers (TOVIRA_RELAY_PEERS) to use; absent:
  // read from the environment at bind.
  std::optional<std::string> peers_table;
};

class Endpoint {
 public:
  // Binds the sockets and starts receiving; the endpoint's strand runs on
  // `executor`.
  static Result<std::shared_ptr<Endpoint>> bind(boost::asio::any_io_executor executor, BindOptions options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Dials `id` and completes the handshake within `limit`, on the calling
  // coroutine's executor. The addresses tried, all at once (at most 8, in
  // this order): those where a handshake with this id's key completed before
  // (the address book), the static table, and the IpSocket hints; the first
  // handshake that completes wins, and its address goes into the address
  // book. A time-out fails with an error whose code() is std::errc::timed_out.
  boost::asio::awaitable<Result<Connection>> connect(EndpointId id, std::vector<AddressHint> hints,
                                                     std::string_view alpn, std::chrono::milliseconds limit);

  const EndpointId& id() const;
  // The bound socket addresses.
  std::vector<boost::asio::ip::udp::endpoint> local_addresses() const;
  // Closes every connection and the sockets; the endpoint cannot be used after.
  void shutdown();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace tovira::p2p
