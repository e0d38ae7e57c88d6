// The internals of the peer-to-peer endpoint, shared by its source files:
// limits and helpers, a stream's state (StreamCore), a UDP socket
// (UdpPort), a QUIC connection's state (ConnCore), the endpoint's own
// (EndpointCore), and the handle that closes a connection when its last user
// lets go (ConnHandle). ngtcp2 does the transport, GnuTLS (through ngtcp2's
// crypto helper) TLS 1.3 with raw Ed25519 keys, Asio the sockets and timers.
//
// Each connection lives on one executor, its home (ConnCore::ex_): its
// socket, timers, streams and every call into ngtcp2 run there and nowhere
// else, so none of them takes a lock. A dialled connection's home is the
// executor connect() was awaited from, and it has a UDP socket of its own
// connected to the peer, so the kernel sorts the datagrams. The connections
// that peers open to the endpoint share its sockets and live on its strand.
// A public operation awaited on the home runs in place; from anywhere else
// it runs on the home as a task. What the endpoint shares between homes
// (identity, TLS credentials, the static table) is read-only after bind;
// the address book and the list of dialled connections lock.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/async.hpp"
#include "base/log.hpp"
#include "p2p/address_book.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/test_hooks.hpp"

namespace tovira::p2p {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;

namespace detail {

constexpr std::string_view kLog = "tovira_p2p";
using Clock = std::chrono::steady_clock;

constexpr size_t kCidLen = 16;
constexpr size_t kMaxTxUdpPayload = 1452;
constexpr size_t kRxDatagram = 65536;
constexpr size_t kTxBatch = 32;  // packets joined into one send (UDP GSO)
// Reads of one socket before the connections it fed send what they have.
constexpr size_t kRxBudget = 64;
constexpr size_t kStreamSendLimit = size_t(2) << 20;  // bytes written but not yet acknowledged
// A writer that had to wait for room resumes once this much is free (or all
// it still has to queue fits), so a full buffer does not wake it at every
// acknowledgement.
constexpr size_t kSendResume = kStreamSendLimit / 4;
constexpr uint64_t kStreamWindow = uint64_t(1) << 20;  // initial per-stream receive window
constexpr uint64_t kConnWindow = uint64_t(4) << 20;    // initial per-connection receive window
constexpr uint64_t kMaxStreamWindow = uint64_t(16) << 20;
constexpr uint64_t kMaxConnWindow = uint64_t(24) << 20;
constexpr uint64_t kIncomingStreams = 16;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxDialAddresses = 8;
constexpr size_t kMaxRememberedIds = 4096;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kKeepAlive = std::chrono::seconds(20);
constexpr auto kServerHandshakeTimeout = std::chrono::seconds(20);
constexpr auto kCloseLinger = std::chrono::seconds(2);
constexpr uint8_t kAlertNoApplicationProtocol = 120;

inline ngtcp2_tstamp now_ts() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline uint64_t ns(std::chrono::nanoseconds d) { return uint64_t(d.count()); }

inline void random_bytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) std::abort();  // no randomness: nothing safe to do
}

inline std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

inline bool is_timed_out(const Error& e) { return e.code() == std::make_error_code(std::errc::timed_out); }

// Throws when fail_callbacks_for_testing says so; called at every callback
// boundary.
void callback_fault_point();

// One stream's state, on its connection's home.
struct StreamCore {
  StreamCore(int64_t id, const asio::any_io_executor& ex) : id(id), readable(ex), writable(ex) {}

  int64_t id;
  async::Broadcast readable;  // wakes a read waiting for bytes (or an end)
  async::Broadcast writable;  // wakes a write waiting for room (or an end)
  uint64_t blocked_pass = 0;
  size_t tx_need = 0;  // the room a waiting write waits for

  // The stream or its connection ended: every wait is over.
  void notify_all() {
    readable.wake_all();
    writable.wake_all();
  }

  // Receive side: bytes in rx from rx_head on.
  std::vector<uint8_t> rx;
  size_t rx_head = 0;
  bool rx_fin = false;
  std::optional<uint64_t> rx_reset;

  // Send side: chunks hold [tx_base, tx_end); [tx_base, tx_sent) is in flight,
  // [tx_acked...] trails it. Chunks stay put until acknowledged (ngtcp2 keeps
  // pointers to them; the deque only grows at the back and shrinks at the
  // front, which leaves the other chunks where they are).
  std::deque<std::vector<uint8_t>> tx;
  uint64_t tx_base = 0, tx_sent = 0, tx_end = 0, tx_acked = 0;
  bool fin_wanted = false, fin_sent = false;
  bool tx_dead = false;  // ngtcp2 refuses more data on this stream
  bool closed = false;

  bool has_sendable() const { return !closed && !tx_dead && (tx_sent < tx_end || (fin_wanted && !fin_sent)); }

  // The unsent bytes as up to `max` vectors; *all is set when they cover everything unsent.
  size_t unsent_vecs(ngtcp2_vec* vec, size_t max, bool* all) const;
  void consumed(ngtcp2_ssize n, bool fin_offered) {
    tx_sent += uint64_t(n);
    if (fin_offered && tx_sent == tx_end) fin_sent = true;
  }
  void acked_to(uint64_t end);
  // Copies up to buf.size() buffered bytes into buf; nothing when no bytes
  // are buffered or the peer reset.
  std::optional<size_t> take(std::span<uint8_t> buf);
  size_t send_room() const {
    size_t buffered = size_t(tx_end - tx_acked);
    return buffered >= kStreamSendLimit ? 0 : kStreamSendLimit - buffered;
  }
  void append(std::span<const uint8_t> data) {
    tx.emplace_back(data.begin(), data.end());
    tx_end += data.size();
  }
};

class ConnCore;

// One UDP socket: a dialled connection's own, connected to its peer, or one
// of the endpoint's, shared by the connections that peers open to it.
struct UdpPort {
  explicit UdpPort(const asio::any_io_executor& ex) : sock(ex) {}
  udp::socket sock;
  udp::endpoint local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  bool gso = true;  // cleared when the kernel refuses UDP_SEGMENT
  bool write_waiting = false;
  std::vector<std::weak_ptr<ConnCore>> tx_waiters;
};

// A non-blocking socket bound to `bind`, with large buffers and UDP GRO;
// connected to `peer` when one is given.
Result<std::shared_ptr<UdpPort>> open_udp_port(const asio::any_io_executor& ex, const udp::endpoint& bind,
                                               const udp::endpoint* peer);

// Sends `n` bytes of packets of `seg` bytes each (the last may be shorter) in
// one system call with UDP GSO (one packet per call where the kernel has no
// GSO), to `to` (nullptr: the connected peer). Returns the bytes sent, fewer
// than n when the socket is full; those not sent start at a packet boundary.
size_t send_packets(UdpPort& port, const sockaddr_storage* to, socklen_t to_len, const uint8_t* p, size_t n,
                    size_t seg);

// One datagram read by read_datagrams; false stops the reading.
using DatagramFn = bool (*)(void* ctx, const sockaddr_storage& from, socklen_t from_len, const uint8_t* data,
                            size_t len, ngtcp2_tstamp ts);
// Reads datagrams (several per read with UDP GRO) until the socket is empty
// or `budget` reads were made, handing each to fn. True when the budget ran out.
bool read_datagrams(UdpPort& port, size_t budget, DatagramFn fn, void* ctx);

// Flushes `c` once `port` has room again.
void wait_writable(const std::shared_ptr<UdpPort>& port, const std::shared_ptr<ConnCore>& c);

// Scratch space for outgoing packets, one per thread: a connection fills and
// sends it within one handler, so its memory is shared by all connections of
// the thread instead of kept by each.
std::span<uint8_t> tx_scratch();

class EndpointCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { Handshaking, Established, Closed };

  // `port` is the connection's own socket when it dials, the endpoint's
  // shared one when a peer opened it (`server`).
  ConnCore(std::shared_ptr<EndpointCore> ep, asio::any_io_executor home, std::shared_ptr<UdpPort> port, bool server,
           udp::endpoint remote);
  ~ConnCore();

  Status init_client(const EndpointId& expected, const std::string& alpn, std::chrono::milliseconds limit);
  Status init_server(const ngtcp2_pkt_hd& hd);

  // A dialled connection: reads its own socket until it ends.
  void start_reading();
  void on_datagram(const sockaddr_storage& from, socklen_t from_len, const uint8_t* data, size_t len,
                   ngtcp2_tstamp ts);
  // Sends what ngtcp2 has to send now.
  void flush();
  // Has flush() run once the current handler is done (at most one pending).
  void schedule_flush();
  // Sends CONNECTION_CLOSE at once and ends the connection.
  void close_now(uint64_t code, std::string_view reason, Error why);
  // Lets written stream data reach the peer first (bounded), then closes.
  void close_graceful(uint64_t code, std::string reason);
  // Ends the connection without sending anything.
  void end(Error why);
  // An exception stopped at a callback boundary; the connection fails with it.
  void callback_failed(std::string what);

  // Stream operations (stream.cpp), on the home.
  awaitable<Result<std::shared_ptr<StreamCore>>> open_bi();
  awaitable<Result<std::shared_ptr<StreamCore>>> accept_bi();
  awaitable<Result<size_t>> read(std::shared_ptr<StreamCore> s, std::span<uint8_t> buf);
  awaitable<Status> write_all(std::shared_ptr<StreamCore> s, std::span<const uint8_t> data);
  Status finish(StreamCore& s);
  void reset(StreamCore& s, uint64_t code);

  Error closed_error() const { return error_ ? *error_ : Error("the connection is closed"); }

  std::shared_ptr<EndpointCore> ep_;
  const asio::any_io_executor ex_;
  std::shared_ptr<UdpPort> port_;
  bool server_;
  udp::endpoint remote_;
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};

  State state_ = State::Handshaking;
  std::optional<Error> error_;
  std::optional<std::string> callback_error_;
  bool decisive_error_ = false;  // a refusal, not a transient failure
  bool handshake_done_cb_ = false;
  bool peer_verified_ = false;
  std::optional<std::string> key_problem_;
  EndpointId expected_{};
  EndpointId remote_id_{};
  std::string alpn_wanted_;
  std::string alpn_;

  std::map<int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  std::vector<int64_t> closed_streams_;
  async::Broadcast signal_;  // wakes waits for room to open a stream, for one to arrive, and for the end
  std::shared_ptr<asio::steady_timer> dial_waiter_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  asio::steady_timer linger_;
  bool closing_ = false;
  uint64_t close_code_ = 0;
  std::string close_reason_;
  bool flush_posted_ = false;
  bool touched_ = false;
  uint64_t pass_ = 0;
  std::vector<uint8_t> pending_pkt_;  // packets the socket had no room for
  size_t pending_seg_ = 0;            // their segment size
  std::vector<std::string> cids_;     // registered with the endpoint (accepted connections)

  bool record_close_ = false;
  std::optional<PeerClose> peer_close_;

  // TLS session set-up and the peer's key check (tls.cpp).
  Status make_tls(bool server);
  static int verify_peer(gnutls_session_t session);

 private:
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                       nullptr};
  }
  void read_socket();
  void after_handshake();
  void arm_timer();
  void on_timer();
  bool send_datagram(const uint8_t* p, size_t n, size_t seg = 0);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void fail_liberr(int rv, std::string what);
  bool all_acked() const;
  void notify_all();
  void credit(StreamCore& s, size_t n);
  void scan_for_close(const uint8_t* p, size_t n);

  static ngtcp2_callbacks make_callbacks(bool server);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn_; }

  // ngtcp2 callbacks; each stops every exception at its boundary.
  static int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                        const uint8_t* ct, size_t ctlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                        size_t aadlen);
  static void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  static int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int cb_handshake_completed(ngtcp2_conn*, void* ud);
  // Stream callbacks (stream.cpp).
  static int cb_recv_stream_data(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* ud, void* sud);
  static int cb_acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud);
  static int cb_stream_open(ngtcp2_conn* c, int64_t id, void* ud);
  static int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void* sud);
  static int cb_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* ud, void* sud);
  static int cb_extend_streams(ngtcp2_conn*, uint64_t, void* ud);
};

// Runs the body of a callback from C code. An exception must not unwind
// through the library that called: it fails the connection instead, and
// the library gets NGTCP2_ERR_CALLBACK_FAILURE.
template <class F>
int guard_callback(ConnCore* c, F&& body) noexcept {
  try {
    callback_fault_point();
    return body();
  } catch (const std::exception& e) {
    if (c) c->callback_failed(e.what());
  } catch (...) {
    if (c) c->callback_failed("unknown exception");
  }
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

// The endpoint's TLS credentials: its key as a raw public key, and the
// priority string of its sessions. Read-only once made, used from every home.
struct TlsIdentity {
  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  explicit EndpointCore(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}

  Status init(BindOptions options);
  // The credentials of key_ (tls.cpp).
  Status init_tls();
  // The shared UDP sockets, on `listen` or on an ephemeral port of each family (udp.cpp).
  Status bind_sockets(const std::optional<udp::endpoint>& listen);
  // Starts reading the shared sockets; on the strand.
  void start();
  // Closes every connection and the sockets; from any thread.
  void shutdown();
  // Dials on the calling coroutine's executor, which becomes the home of
  // the connection (dial.cpp).
  awaitable<Result<std::shared_ptr<ConnCore>>> connect(EndpointId id, std::vector<AddressHint> hints,
                                                       std::string alpn, std::chrono::milliseconds limit);

  // Connection ids of the connections peers opened, which share the
  // endpoint's sockets; strand only.
  void register_cid(const std::string& key, const std::shared_ptr<ConnCore>& c) {
    conns_[key] = c;
    c->cids_.push_back(key);
  }
  void unregister(ConnCore& c) {
    for (auto& k : c.cids_) {
      auto it = conns_.find(k);
      if (it != conns_.end() && it->second.get() == &c) conns_.erase(it);
    }
    c.cids_.clear();
  }

  // Dialled connections, so that shutdown() reaches them on their homes.
  void add_dialled(const std::shared_ptr<ConnCore>& c);
  void remove_dialled(ConnCore* c);

  // Where a dialled connection's socket binds for a peer at `to`.
  std::optional<udp::endpoint> dial_bind_address(const udp::endpoint& to) const;

  // --- read-only after init ---
  asio::strand<asio::any_io_executor> strand_;
  SecretKey key_;
  EndpointId id_{};
  TlsIdentity tls_;
  std::vector<PeerAddress> table_;
  std::vector<std::string> alpns_;
  std::function<void(Connection)> on_accept_;
  bool record_close_ = false;
  std::optional<udp::endpoint> listen_;
  std::vector<std::shared_ptr<UdpPort>> sockets_;

  // --- shared between homes, locking on their own ---
  AddressBook book_{kMaxRememberedIds, kMaxDialAddresses};
  std::atomic<bool> shut_{false};

  // --- strand only ---
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> conns_;
  std::vector<std::shared_ptr<ConnCore>> touched_;

 private:
  void receive(size_t socket);
  void drain(size_t socket);
  void on_datagram(size_t socket, const sockaddr_storage& from, socklen_t from_len, const uint8_t* data, size_t len,
                   ngtcp2_tstamp ts);
  void shutdown_shared();

  std::mutex dialled_mu_;
  std::unordered_map<ConnCore*, std::weak_ptr<ConnCore>> dialled_;
};

struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnHandle() {
    // The last user let go: close (after letting written data through).
    auto home = core->ex_;
    asio::post(home, [c = std::move(core)] { c->close_graceful(0, ""); });
  }
  std::shared_ptr<ConnCore> core;
};

}  // namespace detail
}  // namespace tovira::p2p
