// The internals of the peer-to-peer endpoint, shared by its source files:
// the limits and helpers, a stream's state (StreamCore), a QUIC
// connection's (ConnCore), the endpoint's own (EndpointCore), and the handle
// that closes a connection when its last user lets go (ConnHandle). ngtcp2
// does the transport, GnuTLS (through ngtcp2's crypto helper) TLS 1.3 with
// raw Ed25519 keys, Asio the UDP sockets and timers. Everything of one
// endpoint runs on its strand; public operations hop onto it with co_spawn,
// except a stream's reads and writes, which share its buffers with the
// strand under a mutex (see StreamCore).
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "p2p/endpoint.hpp"

namespace tovira::p2p {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;

namespace detail {

constexpr std::string_view kLog = "tovira_p2p";
using Clock = std::chrono::steady_clock;

// Runs `op` on `strand` and resumes the caller on its own executor with the
// result (co_spawn wants a default-constructible value, hence the optional).
template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
  co_return co_await std::move(op);
}

// The caller's executor, asked to run what is handed to it as a continuation
// of the handing thread's work: a read or write woken by the strand resumes on
// the strand's thread when the caller's own strand is free, with no thread
// woken for it.
inline awaitable<asio::any_io_executor> continuing_executor() {
  auto ex = co_await asio::this_coro::executor;
  co_return asio::prefer(ex, asio::execution::relationship.continuation);
}

template <class T>
awaitable<T> on_strand(const asio::strand<asio::any_io_executor>& strand, awaitable<T> op) {
  auto r = co_await asio::co_spawn(strand, as_optional(std::move(op)), use_awaitable);
  co_return std::move(*r);
}

constexpr size_t kCidLen = 16;
constexpr size_t kMaxTxUdpPayload = 1452;
constexpr size_t kRxDatagram = 65536;
constexpr size_t kTxBatch = 32;  // packets joined into one send (UDP GSO)
constexpr size_t kStreamSendLimit = size_t(2) << 20;   // bytes written but not yet acknowledged
// A writer that had to wait for room resumes once this much is free (or all
// it still has to queue fits), so a full buffer does not cost one hand-over
// per acknowledgement.
constexpr size_t kSendResume = kStreamSendLimit / 4;
// Receive credit for bytes taken off the strand is handed back in batches of
// at least this much (and at once for a closed stream, whose last credit the
// strand takes when it lets the stream go). ngtcp2 announces credit only in
// steps of half a window anyway; what is held back, under this much per
// stream and so under half the connection window for the at most 16 streams,
// never keeps the peer from sending.
constexpr size_t kCreditBatch = size_t(128) << 10;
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

// DER SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes (RFC 8410).
constexpr uint8_t kEd25519SpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// TLS 1.3 only, the AEADs QUIC uses, raw public keys, Ed25519 signatures.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

inline ngtcp2_tstamp now_ts() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline uint64_t ns(std::chrono::nanoseconds d) { return uint64_t(d.count()); }

inline void random_bytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) std::abort();  // no randomness: nothing safe to do
}

inline std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

inline bool is_timed_out(const Error& e) { return e.code() == std::make_error_code(std::errc::timed_out); }

// Wakes every coroutine waiting on it. Used only on the strand.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// One stream's state. The buffers and flags below `mu` are shared between the
// endpoint's strand (packets, acknowledgements, ngtcp2 callbacks) and the
// stream's user, who takes received bytes and queues bytes to send without
// leaving its own executor while that is possible. `mu` is held only for
// copies and flag updates, never across a wait or a call into ngtcp2.
class StreamCore {
 public:
  // Wakes a user's read or write waiting off the strand: the strand sends,
  // the completion goes straight to the waiter's executor.
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  StreamCore(int64_t id, const asio::any_io_executor& ex) : id(id), signal(ex), rx_wake(ex, 1), tx_wake(ex, 1) {}

  int64_t id;
  Signal signal;  // strand only: wakes a read or write waiting on the strand
  uint64_t blocked_pass = 0;  // strand only
  Wake rx_wake, tx_wake;

  std::mutex mu;
  // A read waits on rx_wake for bytes or an end; a write waits on tx_wake
  // for tx_need bytes of room or an end.
  bool rx_waiting = false, tx_waiting = false;
  size_t tx_need = 0;

  // Receive side: bytes in rx from rx_head on.
  std::vector<uint8_t> rx;
  size_t rx_head = 0;
  bool rx_fin = false;
  std::optional<uint64_t> rx_reset;
  // Bytes taken by the user whose flow-control credit is not yet handed back
  // to ngtcp2; credit_posted: a hand-back is already queued on the strand.
  size_t credit_pending = 0;
  bool credit_posted = false;

  // Send side: chunks hold [tx_base, tx_end); [tx_base, tx_sent) is in flight,
  // [tx_acked...] trails it. Chunks stay put until acknowledged (ngtcp2 keeps
  // pointers to them; the deque only grows at the back and shrinks at the
  // front on the strand, which leaves the other chunks where they are).
  std::deque<std::vector<uint8_t>> tx;
  uint64_t tx_base = 0, tx_sent = 0, tx_end = 0, tx_acked = 0;
  bool fin_wanted = false, fin_sent = false;
  bool tx_dead = false;  // ngtcp2 refuses more data on this stream
  bool closed = false;
  bool conn_closed = false;  // the connection has ended
  bool reset_asked = false;  // the user called reset(); the strand may not have seen it yet

  // The caller holds mu for the members below.
  bool has_sendable() const {
    return !closed && !tx_dead && (tx_sent < tx_end || (fin_wanted && !fin_sent));
  }

  // The unsent bytes as up to `max` vectors; *all is set when they cover everything unsent.
  size_t unsent_vecs(ngtcp2_vec* vec, size_t max, bool* all) const {
    size_t n = 0;
    uint64_t off = tx_base;
    *all = true;
    for (const auto& chunk : tx) {
      uint64_t end = off + chunk.size();
      if (end > tx_sent) {
        if (n == max) {
          *all = false;
          break;
        }
        size_t skip = tx_sent > off ? size_t(tx_sent - off) : 0;
        vec[n].base = const_cast<uint8_t*>(chunk.data()) + skip;
        vec[n].len = chunk.size() - skip;
        ++n;
      }
      off = end;
    }
    return n;
  }

  void consumed(ngtcp2_ssize n, bool fin_offered) {
    tx_sent += uint64_t(n);
    if (fin_offered && tx_sent == tx_end) fin_sent = true;
  }

  void acked_to(uint64_t end) {
    tx_acked = std::max(tx_acked, end);
    while (!tx.empty() && tx_base + tx.front().size() <= tx_acked) {
      tx_base += tx.front().size();
      tx.pop_front();
    }
  }

  // Copies up to buf.size() buffered bytes into buf and counts them as
  // pending credit; nothing when no bytes are buffered or the peer reset.
  std::optional<size_t> take(std::span<uint8_t> buf) {
    size_t avail = rx.size() - rx_head;
    if (avail == 0 || rx_reset) return std::nullopt;
    size_t n = std::min(avail, buf.size());
    std::memcpy(buf.data(), rx.data() + rx_head, n);
    rx_head += n;
    if (rx_head == rx.size()) {
      rx.clear();
      rx_head = 0;
    } else if (rx_head > (size_t(256) << 10) && rx_head * 2 > rx.size()) {
      rx.erase(rx.begin(), rx.begin() + ptrdiff_t(rx_head));
      rx_head = 0;
    }
    credit_pending += n;
    return n;
  }

  size_t send_room() const {
    size_t buffered = size_t(tx_end - tx_acked);
    return buffered >= kStreamSendLimit ? 0 : kStreamSendLimit - buffered;
  }

  void append(std::span<const uint8_t> data) {
    tx.emplace_back(data.begin(), data.end());
    tx_end += data.size();
  }

  // On the strand, after a change under mu: wakes the waiting read and write
  // whose wait is over (bytes, room or an end; they look again themselves).
  void wake_waiters() {
    bool rx_go = false, tx_go = false;
    {
      std::lock_guard lock(mu);
      if (rx_waiting && (rx_head < rx.size() || rx_fin || rx_reset || closed || conn_closed)) {
        rx_waiting = false;
        rx_go = true;
      }
      if (tx_waiting && (send_room() >= tx_need || rx_reset || tx_dead || closed || conn_closed)) {
        tx_waiting = false;
        tx_go = true;
      }
    }
    if (rx_go) rx_wake.try_send(boost::system::error_code{});
    if (tx_go) tx_wake.try_send(boost::system::error_code{});
  }
};

class EndpointCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { Handshaking, Established, Closed };

  ConnCore(std::shared_ptr<EndpointCore> ep, size_t socket, bool server, udp::endpoint remote);
  ~ConnCore();

  Status init_client(const EndpointId& expected, const std::string& alpn, std::chrono::milliseconds limit);
  Status init_server(const ngtcp2_pkt_hd& hd);

  void on_datagram(const udp::endpoint& from, const uint8_t* data, size_t len, ngtcp2_tstamp ts);
  void flush();
  void schedule_flush();
  // From any thread: has flush() run on the strand soon, posting at most one
  // such request at a time.
  void kick();
  // On the strand: hands the credit for bytes the user took from `s` back to
  // ngtcp2 (and schedules the packet that carries it).
  void give_credit(StreamCore& s);
  // Sends CONNECTION_CLOSE at once and ends the connection.
  void close_now(uint64_t code, std::string_view reason, Error why);
  // Lets written stream data reach the peer first (bounded), then closes.
  void close_graceful(uint64_t code, std::string reason);
  // Ends the connection without sending anything.
  void end(Error why);

  awaitable<Result<std::shared_ptr<StreamCore>>> open_bi();
  awaitable<Result<std::shared_ptr<StreamCore>>> accept_bi();
  awaitable<Result<size_t>> read(std::shared_ptr<StreamCore> s, std::span<uint8_t> buf);
  awaitable<Status> write_all(std::shared_ptr<StreamCore> s, std::span<const uint8_t> data);
  Status finish(StreamCore& s);
  void reset(StreamCore& s, uint64_t code);

  Error closed_error() const { return error_ ? *error_ : Error("the connection is closed"); }

  std::shared_ptr<EndpointCore> ep_;
  size_t socket_;
  bool server_;
  udp::endpoint remote_;
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};

  State state_ = State::Handshaking;
  std::optional<Error> error_;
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
  Signal signal_;
  std::shared_ptr<asio::steady_timer> dial_waiter_;

  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  asio::steady_timer linger_;
  bool closing_ = false;
  uint64_t close_code_ = 0;
  std::string close_reason_;
  bool flush_posted_ = false;
  std::atomic<bool> kick_posted_{false};
  bool touched_ = false;
  uint64_t pass_ = 0;
  std::vector<uint8_t> pending_pkt_;  // packets the socket had no room for
  size_t pending_seg_ = 0;            // their segment size
  std::vector<std::string> cids_;

  bool record_close_ = false;
  std::optional<PeerClose> peer_close_;

 private:
  Status make_tls(bool server);
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                       {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                       nullptr};
  }
  void after_handshake();
  void arm_timer();
  void on_timer();
  bool send_datagram(const uint8_t* p, size_t n, size_t seg = 0);
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void fail_liberr(int rv, std::string what);
  bool all_acked() const;
  void notify_all();

  static ngtcp2_callbacks make_callbacks(bool server);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->conn_;
  }
  static int verify_peer(gnutls_session_t session);
  static int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                        const uint8_t* ct, size_t ctlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                        size_t aadlen);
  void scan_for_close(const uint8_t* p, size_t n);

  // ngtcp2 callbacks
  static void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
  static int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
  static int cb_handshake_completed(ngtcp2_conn*, void* ud) {
    static_cast<ConnCore*>(ud)->handshake_done_cb_ = true;
    return 0;
  }
  static int cb_recv_stream_data(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* ud, void* sud);
  static int cb_acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
    if (auto* s = static_cast<StreamCore*>(sud)) {
      {
        std::lock_guard lock(s->mu);
        s->acked_to(offset + len);
      }
      s->signal.notify();
      s->wake_waiters();
    }
    return 0;
  }
  static int cb_stream_open(ngtcp2_conn* c, int64_t id, void* ud);
  static int cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
    if (auto* s = static_cast<StreamCore*>(sud)) {
      {
        std::lock_guard lock(s->mu);
        s->closed = true;
      }
      s->signal.notify();
      s->wake_waiters();
    }
    static_cast<ConnCore*>(ud)->closed_streams_.push_back(id);
    return 0;
  }
  static int cb_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void*, void* sud) {
    if (auto* s = static_cast<StreamCore*>(sud)) {
      {
        std::lock_guard lock(s->mu);
        if (!s->rx_fin) s->rx_reset = code;
      }
      s->signal.notify();
      s->wake_waiters();
    }
    return 0;
  }
  static int cb_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
    static_cast<ConnCore*>(ud)->signal_.notify();
    return 0;
  }
};

struct Socket {
  explicit Socket(const asio::any_io_executor& ex) : sock(ex) {}
  udp::socket sock;
  udp::endpoint local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  bool write_waiting = false;
  bool gso = true;  // cleared when the kernel refuses UDP_SEGMENT
  std::vector<std::weak_ptr<ConnCore>> tx_waiters;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  // Work handed to the strand from a runtime thread runs on that thread once
  // its current handler is done (a continuation), rather than waking another
  // thread for it: the hand-over costs a queue push instead of a futex wake.
  explicit EndpointCore(asio::any_io_executor ex)
      : strand_(asio::make_strand(asio::prefer(ex, asio::execution::relationship.continuation))) {}
  ~EndpointCore() {
    if (prio_) gnutls_priority_deinit(prio_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Status init(BindOptions options);
  // The credentials of key_ (tls.cpp).
  Status init_tls();
  // The UDP sockets, on `listen` or on an ephemeral port of each family (udp.cpp).
  Status bind_sockets(const std::optional<udp::endpoint>& listen);
  void start();
  void shutdown();
  awaitable<Result<std::shared_ptr<ConnCore>>> connect(EndpointId id, std::vector<AddressHint> hints,
                                                       std::string alpn, std::chrono::milliseconds limit);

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
  void wait_writable(size_t socket, const std::shared_ptr<ConnCore>& c);

  asio::strand<asio::any_io_executor> strand_;
  SecretKey key_;
  EndpointId id_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t prio_ = nullptr;
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> conns_;
  std::map<EndpointId, std::vector<udp::endpoint>> remembered_;
  std::vector<PeerAddress> table_;
  std::vector<std::string> alpns_;
  std::function<void(Connection)> on_accept_;
  bool record_close_ = false;
  bool shut_ = false;
  std::vector<uint8_t> rxbuf_ = std::vector<uint8_t>(kRxDatagram);
  std::vector<uint8_t> txbuf_ = std::vector<uint8_t>(kMaxTxUdpPayload * kTxBatch);
  std::vector<std::shared_ptr<ConnCore>> touched_;

 private:
  void receive(size_t socket);
  void drain(size_t socket);
  void on_datagram(size_t socket, const udp::endpoint& from, const uint8_t* data, size_t len, ngtcp2_tstamp ts);
  void remember(const EndpointId& id, const std::vector<udp::endpoint>& addrs);
};

struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnHandle() {
    // The last user let go: close (after letting written data through).
    auto strand = core->ep_->strand_;
    asio::post(strand, [c = std::move(core)] { c->close_graceful(0, ""); });
  }
  std::shared_ptr<ConnCore> core;
};

}  // namespace detail
}  // namespace tovira::p2p
