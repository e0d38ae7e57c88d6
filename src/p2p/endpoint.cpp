// The QUIC engine behind Endpoint: ngtcp2 for the transport, GnuTLS (through
// ngtcp2's crypto helper) for TLS 1.3 with raw Ed25519 keys, Asio for the UDP
// sockets and timers. Everything of one endpoint runs on its strand; public
// operations hop onto it with co_spawn, except a stream's reads and writes,
// which share its buffers with the strand under a mutex (see StreamCore).
#include "p2p/endpoint.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/udp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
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
#include "proto/debug_text.hpp"

namespace tovira::p2p {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::udp;

namespace detail {
namespace {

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
awaitable<asio::any_io_executor> continuing_executor() {
  auto ex = co_await asio::this_coro::executor;
  co_return asio::prefer(ex, asio::execution::relationship.continuation);
}

template <class T>
awaitable<T> on_strand(const asio::strand<asio::any_io_executor>& strand, awaitable<T> op) {
  auto wrapped = as_optional(std::move(op));
  auto r = co_await asio::co_spawn(strand, std::move(wrapped), use_awaitable);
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

ngtcp2_tstamp now_ts() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

uint64_t ns(std::chrono::nanoseconds d) { return uint64_t(d.count()); }

void random_bytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) std::abort();  // no randomness: nothing safe to do
}

std::string cid_key(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

bool is_timed_out(const Error& e) { return e.code() == std::make_error_code(std::errc::timed_out); }

}  // namespace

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

// ---------------------------------------------------------------------------
// ConnCore

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, size_t socket, bool server, udp::endpoint remote)
    : ep_(std::move(ep)),
      socket_(socket),
      server_(server),
      remote_(remote),
      signal_(ep_->strand_),
      timer_(ep_->strand_),
      linger_(ep_->strand_),
      record_close_(ep_->record_close_) {
  const Socket& s = *ep_->sockets_[socket];
  local_sa_ = s.local_sa;
  local_len_ = s.local_len;
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  remote_len_ = socklen_t(remote.size());
  ref_.get_conn = &ConnCore::get_conn;
  ref_.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

Status ConnCore::make_tls(bool server) {
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
  if (gnutls_init(&tls_, flags) != 0) return Error("TLS set-up failed");
  if (gnutls_priority_set(tls_, ep_->prio_) != 0) return Error("TLS set-up failed");
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                  : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Error("TLS set-up failed");
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->cred_) != 0) return Error("TLS set-up failed");
  gnutls_session_set_verify_function(tls_, &ConnCore::verify_peer);
  std::vector<gnutls_datum_t> protos;
  if (server) {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    for (auto& a : ep_->alpns_)
      protos.push_back({reinterpret_cast<unsigned char*>(a.data()), unsigned(a.size())});
  } else {
    protos.push_back({reinterpret_cast<unsigned char*>(alpn_wanted_.data()), unsigned(alpn_wanted_.size())});
  }
  // Not mandatory on the server: a connection without a served protocol is
  // refused after the handshake with a close the dialler can report.
  if (gnutls_alpn_set_protocols(tls_, protos.data(), unsigned(protos.size()), 0) != 0)
    return Error("TLS set-up failed");
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

namespace {

void fill_settings(ngtcp2_settings& settings, std::chrono::nanoseconds handshake_timeout) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = kMaxTxUdpPayload;
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  settings.handshake_timeout = ns(handshake_timeout);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
}

void fill_params(ngtcp2_transport_params& params, bool server) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnWindow;
  // Only the accepting side takes streams: a dialler never serves.
  params.initial_max_streams_bidi = server ? kIncomingStreams : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(kIdleTimeout);
  params.active_connection_id_limit = 4;
}

}  // namespace

Status ConnCore::init_client(const EndpointId& expected, const std::string& alpn, std::chrono::milliseconds limit) {
  expected_ = expected;
  alpn_wanted_ = alpn;
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, limit);
  ngtcp2_transport_params params;
  fill_params(params, false);
  auto cbs = make_callbacks(false);
  auto p = path();
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cbs, &settings, &params, nullptr, this) != 0)
    return Error("QUIC set-up failed");
  TV_CHECK(make_tls(false));
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(kKeepAlive));
  ep_->register_cid(cid_key(scid.data, scid.datalen), shared_from_this());
  return {};
}

Status ConnCore::init_server(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  fill_settings(settings, kServerHandshakeTimeout);
  ngtcp2_transport_params params;
  fill_params(params, true);
  params.original_dcid = hd.dcid;
  auto cbs = make_callbacks(true);
  auto p = path();
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &p, hd.version, &cbs, &settings, &params, nullptr, this) != 0)
    return Error("QUIC set-up failed");
  TV_CHECK(make_tls(true));
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(kKeepAlive));
  ep_->register_cid(cid_key(scid.data, scid.datalen), shared_from_this());
  ep_->register_cid(cid_key(hd.dcid.data, hd.dcid.datalen), shared_from_this());
  return {};
}

int ConnCore::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnCore*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    self->key_problem_ = "the peer presented no raw public key";
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1 || certs[0].size != sizeof kEd25519SpkiPrefix + 32 ||
      std::memcmp(certs[0].data, kEd25519SpkiPrefix, sizeof kEd25519SpkiPrefix) != 0) {
    self->key_problem_ = "the peer's key is not an Ed25519 key";
    return -1;
  }
  EndpointId got;
  std::memcpy(got.bytes.data(), certs[0].data + sizeof kEd25519SpkiPrefix, 32);
  if (!self->server_ && got != self->expected_) {
    self->key_problem_ = "the peer's key is not the endpoint id dialled";
    return -1;
  }
  self->remote_id_ = got;
  self->peer_verified_ = true;
  return 0;
}

namespace {

// The connection whose packet is being read, for the decrypt hook below
// (ngtcp2 gives that callback no user data). Reads are synchronous on the strand.
thread_local ConnCore* t_reading = nullptr;

bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  if (p == end) return false;
  size_t len = size_t(1) << (*p >> 6);
  if (size_t(end - p) < len) return false;
  v = *p++ & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | *p++;
  return true;
}

}  // namespace

int ConnCore::cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                         const uint8_t* ct, size_t ctlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                         size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ct, ctlen, nonce, noncelen, aad, aadlen);
  if (rv == 0 && t_reading && t_reading->record_close_ && ctlen >= aead->max_overhead)
    t_reading->scan_for_close(dest, ctlen - aead->max_overhead);
  return rv;
}

void ConnCore::scan_for_close(const uint8_t* p, size_t n) {
  // A close packet carries CONNECTION_CLOSE, perhaps after PADDING, PING or
  // ACK frames; anything else means this is not one, and the scan stops.
  const uint8_t* end = p + n;
  while (p != end) {
    if (*p == 0x00) {
      ++p;
      continue;
    }
    uint64_t type = 0, v = 0;
    if (!read_varint(p, end, type)) return;
    if (type == 0x01) continue;
    if (type == 0x02 || type == 0x03) {
      uint64_t ranges = 0;
      if (!read_varint(p, end, v) || !read_varint(p, end, v) || !read_varint(p, end, ranges) || !read_varint(p, end, v))
        return;
      for (uint64_t i = 0; i < ranges * 2 + (type == 0x03 ? 3 : 0); ++i)
        if (!read_varint(p, end, v)) return;
      continue;
    }
    if (type != 0x1c && type != 0x1d) return;
    PeerClose pc;
    pc.application = type == 0x1d;
    uint64_t len = 0;
    if (!read_varint(p, end, pc.code)) return;
    if (type == 0x1c && !read_varint(p, end, v)) return;
    if (!read_varint(p, end, len) || len > uint64_t(end - p)) return;
    pc.reason.assign(reinterpret_cast<const char*>(p), size_t(len));
    peer_close_ = std::move(pc);
    return;
  }
}

int ConnCore::cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* self = static_cast<ConnCore*>(ud);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  self->ep_->register_cid(cid_key(cid->data, cid->datalen), self->shared_from_this());
  return 0;
}

int ConnCore::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* self = static_cast<ConnCore*>(ud);
  std::string key = cid_key(cid->data, cid->datalen);
  auto it = self->ep_->conns_.find(key);
  if (it != self->ep_->conns_.end() && it->second.get() == self) self->ep_->conns_.erase(it);
  std::erase(self->cids_, key);
  return 0;
}

int ConnCore::cb_recv_stream_data(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                  size_t len, void*, void* sud) {
  auto* s = static_cast<StreamCore*>(sud);
  if (!s) {
    // Nobody will read this stream: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(c, id, len);
    ngtcp2_conn_extend_max_offset(c, len);
    return 0;
  }
  {
    std::lock_guard lock(s->mu);
    s->rx.insert(s->rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  }
  s->signal.notify();
  s->wake_waiters();
  return 0;
}

int ConnCore::cb_stream_open(ngtcp2_conn* c, int64_t id, void* ud) {
  auto* self = static_cast<ConnCore*>(ud);
  if (id & 0x2) return 0;  // unidirectional: never allowed by our parameters
  auto s = std::make_shared<StreamCore>(id, self->ep_->strand_);
  ngtcp2_conn_set_stream_user_data(c, id, s.get());
  self->streams_[id] = s;
  self->incoming_.push_back(std::move(s));
  self->signal_.notify();
  return 0;
}

void ConnCore::on_datagram(const udp::endpoint& from, const uint8_t* data, size_t len, ngtcp2_tstamp ts) {
  if (state_ == State::Closed) return;
  sockaddr_storage from_sa;
  std::memcpy(&from_sa, from.data(), from.size());
  ngtcp2_path p{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), socklen_t(from.size())},
                nullptr};
  ngtcp2_pkt_info pi{};
  t_reading = this;
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, ts);
  t_reading = nullptr;
  for (int64_t id : closed_streams_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    bool remote = server_ ? (id & 1) == 0 : (id & 1) == 1;
    if (remote && !(id & 2)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    size_t credit;
    {
      // Bytes taken but not yet credited; later reads credit at once.
      std::lock_guard lock(it->second->mu);
      credit = it->second->credit_pending;
      it->second->credit_pending = 0;
    }
    if (credit > 0) {
      ngtcp2_conn_extend_max_offset(conn_, credit);
      schedule_flush();
    }
    streams_.erase(it);
  }
  closed_streams_.clear();
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        std::string text = "the peer closed the connection";
        if (peer_close_ && peer_close_->application)
          text = fmt::format("the peer closed the connection (code {}: {})", peer_close_->code, peer_close_->reason);
        if (state_ == State::Handshaking) {
          // A close during the handshake is the peer refusing us.
          decisive_error_ = true;
          text = "the peer refused the connection";
        }
        end(Error(text));
        return;
      }
      case NGTCP2_ERR_DROP_CONN:
        end(Error("the connection was dropped"));
        return;
      case NGTCP2_ERR_CRYPTO:
        if (key_problem_) {
          decisive_error_ = true;
          fail_liberr(rv, *key_problem_);
        } else {
          fail_liberr(rv, "TLS handshake failed");
        }
        return;
      default:
        fail_liberr(rv, fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
        return;
    }
  }
  if (handshake_done_cb_ && state_ == State::Handshaking) after_handshake();
}

void ConnCore::after_handshake() {
  gnutls_datum_t sel{};
  if (gnutls_alpn_get_selected_protocol(tls_, &sel) == 0)
    alpn_.assign(reinterpret_cast<const char*>(sel.data), sel.size);
  if (!peer_verified_) {
    decisive_error_ = true;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 42, nullptr, 0);  // bad_certificate
    send_close(ccerr);
    end(Error("the peer presented no key"));
    return;
  }
  if (server_) {
    if (std::find(ep_->alpns_.begin(), ep_->alpns_.end(), alpn_) == ep_->alpns_.end() || alpn_.empty()) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, kAlertNoApplicationProtocol, nullptr, 0);
      send_close(ccerr);
      end(Error("no served protocol identifier"));
      return;
    }
  } else if (alpn_ != alpn_wanted_) {
    decisive_error_ = true;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, kAlertNoApplicationProtocol, nullptr, 0);
    send_close(ccerr);
    end(Error(fmt::format("the peer does not serve {}", alpn_wanted_)));
    return;
  }
  state_ = State::Established;
  signal_.notify();
  if (dial_waiter_) dial_waiter_->cancel();
  if (server_ && ep_->on_accept_) {
    TV_DEBUG(kLog, "accepted {} from {} ({})", alpn_, remote_id_, format_socket_address(remote_));
    ep_->on_accept_(Connection(std::make_shared<ConnHandle>(shared_from_this())));
  }
}

void ConnCore::fail_liberr(int rv, std::string what) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  send_close(ccerr);
  end(Error(std::move(what)));
}

void ConnCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (state_ == State::Closed || !conn_) return;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto& buf = ep_->txbuf_;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) send_datagram(buf.data(), size_t(n));
}

void ConnCore::close_now(uint64_t code, std::string_view reason, Error why) {
  if (state_ == State::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                       reason.size());
  send_close(ccerr);
  end(std::move(why));
}

bool ConnCore::all_acked() const {
  for (auto& [id, s] : streams_) {
    std::lock_guard lock(s->mu);
    if (!s->closed && !s->tx_dead && s->tx_acked < s->tx_end) return false;
  }
  return true;
}

void ConnCore::close_graceful(uint64_t code, std::string reason) {
  if (state_ == State::Closed || closing_) return;
  closing_ = true;
  close_code_ = code;
  close_reason_ = std::move(reason);
  if (state_ != State::Established || all_acked()) {
    close_now(close_code_, close_reason_, Error("the connection was closed"));
    return;
  }
  flush();
  linger_.expires_after(kCloseLinger);
  linger_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->close_now(self->close_code_, self->close_reason_, Error("the connection was closed"));
  });
}

void ConnCore::end(Error why) {
  if (state_ == State::Closed) return;
  TV_DEBUG(kLog, "connection to {} ended: {}", format_socket_address(remote_), proto::escape_controls(why.text()));
  state_ = State::Closed;
  error_ = std::move(why);
  timer_.cancel();
  linger_.cancel();
  pending_pkt_.clear();
  ep_->unregister(*this);
  notify_all();
  if (dial_waiter_) dial_waiter_->cancel();
}

void ConnCore::notify_all() {
  signal_.notify();
  auto wake = [this](StreamCore& s) {
    if (state_ == State::Closed) {
      std::lock_guard lock(s.mu);
      s.conn_closed = true;
    }
    s.signal.notify();
    s.wake_waiters();
  };
  for (auto& [id, s] : streams_) wake(*s);
  for (auto& s : incoming_) wake(*s);
}

// Sends `n` bytes of packets of `seg` bytes each (the last may be shorter) in
// one system call with UDP GSO, or one packet when seg is 0 or n. Returns
// false when the socket is full; the packets are then kept for later.
bool ConnCore::send_datagram(const uint8_t* p, size_t n, size_t seg) {
  auto& sock = *ep_->sockets_[socket_];
  if (seg == 0 || seg >= n) seg = n;
  if (seg < n && !sock.gso) {
    for (size_t off = 0; off < n; off += seg) {
      size_t len = std::min(seg, n - off);
      if (!send_datagram(p + off, len, len)) {
        // Keep the rest, this one included.
        pending_pkt_.assign(p + off, p + n);
        pending_seg_ = seg;
        return false;
      }
    }
    return true;
  }
  iovec iov{const_cast<uint8_t*>(p), n};
  msghdr msg{};
  msg.msg_name = &remote_sa_;
  msg.msg_namelen = remote_len_;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (seg < n) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s16 = uint16_t(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
  }
  for (;;) {
    ssize_t rv = ::sendmsg(sock.sock.native_handle(), &msg, 0);
    if (rv >= 0) return true;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pending_pkt_.assign(p, p + n);
      pending_seg_ = seg;
      ep_->wait_writable(socket_, shared_from_this());
      return false;
    }
    if (seg < n && (err == EIO || err == EINVAL || err == ENOPROTOOPT)) {
      sock.gso = false;  // no GSO here: one packet per call from now on
      return send_datagram(p, n, seg);
    }
    // Other errors (unreachable and the like) count as loss; QUIC recovers or times out.
    return true;
  }
}

void ConnCore::schedule_flush() {
  if (flush_posted_ || state_ == State::Closed) return;
  flush_posted_ = true;
  asio::post(ep_->strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnCore::kick() {
  if (kick_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ep_->strand_, [self = shared_from_this()] {
    // Cleared before the flush: bytes queued from here on ask again, bytes
    // queued before are in this flush.
    self->kick_posted_.store(false, std::memory_order_release);
    self->flush();
  });
}

void ConnCore::give_credit(StreamCore& s) {
  size_t n;
  bool closed;
  {
    std::lock_guard lock(s.mu);
    n = s.credit_pending;
    s.credit_pending = 0;
    s.credit_posted = false;
    closed = s.closed;
  }
  if (n == 0 || state_ == State::Closed) return;
  if (!closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

void ConnCore::flush() {
  if (state_ == State::Closed) return;
  if (!pending_pkt_.empty()) {
    std::vector<uint8_t> pkt = std::move(pending_pkt_);
    pending_pkt_.clear();
    if (!send_datagram(pkt.data(), pkt.size(), pending_seg_)) return;
  }
  if (closing_ && all_acked()) {
    close_now(close_code_, close_reason_, Error("the connection was closed"));
    return;
  }
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto& buf = ep_->txbuf_;
  size_t max_udp = std::min(kMaxTxUdpPayload, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, 64);
  ++pass_;
  size_t pkts = 0;
  // Packets of one size gather in buf and leave together.
  size_t used = 0, seg = 0;
  bool blocked = false;
  auto send_batch = [&]() {
    bool ok = used == 0 || send_datagram(buf.data(), used, seg);
    used = 0;
    seg = 0;
    return ok;
  };
  for (;;) {
    if (used + max_udp > buf.size() && !send_batch()) {
      blocked = true;
      break;
    }
    StreamCore* s = nullptr;
    if (state_ == State::Established) {
      for (auto& [id, st] : streams_) {
        if (st->blocked_pass == pass_) continue;
        std::lock_guard lock(st->mu);
        if (st->has_sendable()) {
          s = st.get();
          break;
        }
      }
    }
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    if (s) {
      sid = s->id;
      bool all = false;
      std::lock_guard lock(s->mu);
      nvec = s->unsent_vecs(vec, 16, &all);
      if (s->fin_wanted && !s->fin_sent && all) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data() + used, max_udp, &ndatalen, flags,
                                               sid, nvec ? vec : nullptr, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked_pass = pass_;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        {
          std::lock_guard lock(s->mu);
          s->tx_dead = true;
        }
        s->signal.notify();
        s->wake_waiters();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        std::lock_guard lock(s->mu);
        s->consumed(ndatalen, fin);
        continue;
      }
      fail_liberr(int(n), fmt::format("QUIC error: {}", ngtcp2_strerror(int(n))));
      return;
    }
    if (s && ndatalen >= 0) {
      std::lock_guard lock(s->mu);
      s->consumed(ndatalen, fin);
    }
    if (n == 0) break;
    size_t len = size_t(n);
    if (used > 0 && len > seg) {
      // Larger than the batch's segments: send those first, then start anew.
      std::vector<uint8_t> pkt(buf.data() + used, buf.data() + used + len);
      if (!send_batch()) {
        // The socket is full; this packet is dropped and counts as lost.
        blocked = true;
        break;
      }
      std::memcpy(buf.data(), pkt.data(), len);
    }
    if (used == 0) seg = len;
    used += len;
    if (len < seg && !send_batch()) {
      blocked = true;
      break;
    }
    if (++pkts >= max_pkts) break;
  }
  if (!blocked) send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void ConnCore::arm_timer() {
  if (state_ == State::Closed) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  // Re-arming costs a system call; a timer already due no later than the new
  // expiry stays (firing early only makes on_timer look again).
  if (exp >= armed_) return;
  armed_ = exp;
  ngtcp2_tstamp now = now_ts();
  timer_.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  timer_.async_wait([w = weak_from_this(), exp](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->armed_ != exp) return;
    self->armed_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (state_ == State::Closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      end(Error("the connection timed out"));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end(Error("timed out", std::make_error_code(std::errc::timed_out)));
    } else {
      fail_liberr(rv, fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
    }
    return;
  }
  flush();
}

awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::open_bi() {
  for (;;) {
    if (state_ != State::Established) co_return closed_error();
    if (closing_) co_return Error("the connection is closing");
    auto s = std::make_shared<StreamCore>(-1, ep_->strand_);
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, s.get());
    if (rv == 0) {
      s->id = id;
      streams_[id] = s;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error(fmt::format("opening a stream: {}", ngtcp2_strerror(rv)));
    co_await signal_.wait();
  }
}

awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::accept_bi() {
  for (;;) {
    if (!incoming_.empty()) {
      auto s = std::move(incoming_.front());
      incoming_.pop_front();
      co_return s;
    }
    if (state_ == State::Closed) co_return closed_error();
    co_await signal_.wait();
  }
}

awaitable<Result<size_t>> ConnCore::read(std::shared_ptr<StreamCore> s, std::span<uint8_t> buf) {
  for (;;) {
    std::optional<size_t> got;
    std::optional<uint64_t> reset;
    bool fin, closed;
    {
      std::lock_guard lock(s->mu);
      got = s->take(buf);
      reset = s->rx_reset;
      fin = s->rx_fin;
      closed = s->closed;
    }
    if (got) {
      give_credit(*s);
      co_return *got;
    }
    if (reset) co_return Error(fmt::format("the peer reset the stream (code {})", *reset));
    if (fin) co_return size_t(0);
    if (state_ == State::Closed) co_return closed_error();
    if (closed) co_return Error("the stream is closed");
    if (buf.empty()) co_return size_t(0);
    co_await s->signal.wait();
  }
}

awaitable<Status> ConnCore::write_all(std::shared_ptr<StreamCore> s, std::span<const uint8_t> data) {
  size_t off = 0;
  bool waited = false;
  while (off < data.size()) {
    if (state_ == State::Closed) co_return closed_error();
    size_t n = 0;
    {
      std::lock_guard lock(s->mu);
      if (s->rx_reset) co_return Error(fmt::format("the peer reset the stream (code {})", *s->rx_reset));
      if (s->tx_dead || s->closed) co_return Error("the stream is closed");
      if (s->fin_wanted) co_return Error("the stream is finished");
      size_t room = s->send_room();
      size_t left = data.size() - off;
      // After a wait, go on only once a good part is free again.
      if (room > 0 && (!waited || room >= std::min(left, kSendResume))) {
        n = std::min(left, room);
        s->append(data.subspan(off, n));
      }
    }
    if (n == 0) {
      waited = true;
      co_await s->signal.wait();
      continue;
    }
    off += n;
    schedule_flush();
  }
  co_return Status{};
}

Status ConnCore::finish(StreamCore& s) {
  if (state_ == State::Closed) return closed_error();
  {
    std::lock_guard lock(s.mu);
    if (s.tx_dead || s.closed) return Error("the stream is closed");
    s.fin_wanted = true;
  }
  schedule_flush();
  return {};
}

void ConnCore::reset(StreamCore& s, uint64_t code) {
  if (state_ == State::Closed) return;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.tx_dead = true;
  }
  ngtcp2_conn_shutdown_stream(conn_, s.id, code);
  s.signal.notify();
  s.wake_waiters();
  schedule_flush();
}

ngtcp2_callbacks ConnCore::make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = &ConnCore::cb_decrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &ConnCore::cb_rand;
  cb.get_new_connection_id = &ConnCore::cb_get_new_cid;
  cb.remove_connection_id = &ConnCore::cb_remove_cid;
  cb.handshake_completed = &ConnCore::cb_handshake_completed;
  cb.recv_stream_data = &ConnCore::cb_recv_stream_data;
  cb.acked_stream_data_offset = &ConnCore::cb_acked;
  cb.stream_open = &ConnCore::cb_stream_open;
  cb.stream_close = &ConnCore::cb_stream_close;
  cb.stream_reset = &ConnCore::cb_stream_reset;
  cb.extend_max_local_streams_bidi = &ConnCore::cb_extend_streams;
  return cb;
}

// ---------------------------------------------------------------------------
// EndpointCore

Status EndpointCore::init(BindOptions options) {
  if (options.secret_key) {
    key_ = *options.secret_key;
  } else {
    TV_TRY(key_, SecretKey::generate());
  }
  TV_TRY(id_, key_.public_id());
  alpns_ = std::move(options.alpns);
  for (auto& a : alpns_)
    if (a.empty() || a.size() > 255) return Error("bad protocol identifier");
  on_accept_ = std::move(options.on_accept);
  record_close_ = options.record_peer_close;

  std::string table;
  if (options.peers_table) {
    table = *options.peers_table;
  } else if (const char* env = std::getenv(kPeersEnv)) {
    table = env;
  }
  TV_TRY_CTX(table_, parse_peer_table(table), "{}", kPeersEnv);

  // Credentials: our raw public key and its private key.
  if (gnutls_certificate_allocate_credentials(&cred_) != 0) return Error("TLS set-up failed");
  const char* err_pos = nullptr;
  if (gnutls_priority_init(&prio_, kPriority, &err_pos) != 0) return Error("TLS set-up failed (priority)");
  gnutls_datum_t x{const_cast<unsigned char*>(id_.bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key_.seed().data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_privkey_init(&priv) != 0) return Error("TLS set-up failed");
  if (gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (private key)");
  }
  if (gnutls_pubkey_init(&pub) != 0 || gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) != 0) {
    if (pub) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (public key)");
  }
  gnutls_pcert_st pcert;
  if (gnutls_pcert_import_rawpk(&pcert, pub, 0) != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (public key)");
  }
  // The credentials own the key and the certificate from here on.
  if (gnutls_certificate_set_key(cred_, nullptr, 0, &pcert, 1, priv) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (key)");
  }

  // Sockets.
  std::vector<udp::endpoint> binds;
  if (options.listen) {
    binds.push_back(*options.listen);
  } else {
    binds.push_back(udp::endpoint(asio::ip::address_v4::any(), 0));
    binds.push_back(udp::endpoint(asio::ip::address_v6::any(), 0));
  }
  std::optional<Error> last;
  for (auto& b : binds) {
    auto s = std::make_unique<Socket>(strand_);
    boost::system::error_code ec;
    s->sock.open(b.protocol(), ec);
    if (!ec && b.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->sock.bind(b, ec);
    if (!ec) s->sock.non_blocking(true, ec);
    if (ec) {
      last = Error(fmt::format("binding {}: {}", format_socket_address(b), ec.message()), ec);
      continue;
    }
    boost::system::error_code ignore;
    s->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignore);
    s->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignore);
    int on = 1;
    ::setsockopt(s->sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
    s->local = s->sock.local_endpoint(ignore);
    std::memcpy(&s->local_sa, s->local.data(), s->local.size());
    s->local_len = socklen_t(s->local.size());
    sockets_.push_back(std::move(s));
  }
  if (sockets_.empty()) return last ? *last : Error("no socket could be bound");
  return {};
}

void EndpointCore::start() {
  for (size_t i = 0; i < sockets_.size(); ++i) receive(i);
}

void EndpointCore::receive(size_t i) {
  sockets_[i]->sock.async_wait(udp::socket::wait_read, [self = shared_from_this(), i](boost::system::error_code ec) {
    if (ec || self->shut_) return;
    self->drain(i);
    self->receive(i);
  });
}

void EndpointCore::drain(size_t i) {
  auto& s = *sockets_[i];
  ngtcp2_tstamp ts = now_ts();
  for (int k = 0; k < 256; ++k) {
    sockaddr_storage from_sa{};
    iovec iov{rxbuf_.data(), rxbuf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &from_sa;
    msg.msg_namelen = sizeof from_sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(s.sock.native_handle(), &msg, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // an ICMP error reported on the socket, or EINTR; go on
    }
    // With UDP GRO one read may hold several datagrams of gso bytes each.
    size_t gso = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        gso = size_t(v);
      }
    }
    udp::endpoint from;
    if (msg.msg_namelen > from.capacity()) continue;
    std::memcpy(from.data(), &from_sa, msg.msg_namelen);
    from.resize(msg.msg_namelen);
    size_t total = size_t(n), step = gso ? gso : total;
    for (size_t off = 0; off < total && !shut_; off += step)
      on_datagram(i, from, rxbuf_.data() + off, std::min(step, total - off), ts);
    if (shut_) return;
  }
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) {
    c->touched_ = false;
    c->flush();
  }
}

void EndpointCore::on_datagram(size_t i, const udp::endpoint& from, const uint8_t* data, size_t len,
                               ngtcp2_tstamp ts) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = conns_.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<ConnCore> c;
  if (it != conns_.end()) {
    c = it->second;
  } else {
    if (alpns_.empty() || conns_.size() >= kMaxConnections * 4) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    c = std::make_shared<ConnCore>(shared_from_this(), i, true, from);
    if (auto st = c->init_server(hd); !st.ok()) {
      TV_DEBUG(kLog, "refusing a connection from {}: {}", format_socket_address(from), st.error().text());
      unregister(*c);
      return;
    }
  }
  c->on_datagram(from, data, len, ts);
  if (!c->touched_) {
    c->touched_ = true;
    touched_.push_back(c);
  }
}

void EndpointCore::wait_writable(size_t i, const std::shared_ptr<ConnCore>& c) {
  auto& s = *sockets_[i];
  s.tx_waiters.push_back(c);
  if (s.write_waiting) return;
  s.write_waiting = true;
  s.sock.async_wait(udp::socket::wait_write, [self = shared_from_this(), i](boost::system::error_code ec) {
    auto& s = *self->sockets_[i];
    s.write_waiting = false;
    auto waiters = std::move(s.tx_waiters);
    s.tx_waiters.clear();
    if (ec) return;
    for (auto& w : waiters)
      if (auto c = w.lock()) c->flush();
  });
}

void EndpointCore::remember(const EndpointId& id, const std::vector<udp::endpoint>& addrs) {
  if (addrs.empty()) return;
  if (!remembered_.count(id) && remembered_.size() >= kMaxRememberedIds) remembered_.erase(remembered_.begin());
  auto& list = remembered_[id];
  for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
    std::erase(list, *it);
    list.insert(list.begin(), *it);
  }
  if (list.size() > kMaxDialAddresses) list.resize(kMaxDialAddresses);
}

awaitable<Result<std::shared_ptr<ConnCore>>> EndpointCore::connect(EndpointId id, std::vector<AddressHint> hints,
                                                                   std::string alpn, std::chrono::milliseconds limit) {
  if (shut_) co_return Error("the endpoint is shut down");
  if (alpn.empty() || alpn.size() > 255) co_return Error("bad protocol identifier");
  const auto deadline = Clock::now() + limit;

  std::vector<udp::endpoint> hinted;
  bool unusable_hints = false;
  for (auto& h : hints) {
    if (auto* ip = std::get_if<IpSocketHint>(&h)) {
      udp::endpoint a = ip->address;
      if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
        a = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port());
      if (std::find(hinted.begin(), hinted.end(), a) == hinted.end()) hinted.push_back(a);
    } else {
      unusable_hints = true;
    }
  }
  std::vector<udp::endpoint> addrs = hinted;
  auto add = [&](const udp::endpoint& a) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  };
  if (auto it = remembered_.find(id); it != remembered_.end())
    for (auto& a : it->second) add(a);
  for (auto& e : table_)
    if (e.id == id) add(e.address);
  remember(id, hinted);

  // One attempt per address, each on a socket of its family, all at once.
  std::vector<std::pair<size_t, udp::endpoint>> targets;
  for (auto& a : addrs) {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i]->local.address().is_v6() == a.address().is_v6()) {
        targets.emplace_back(i, a);
        break;
      }
    }
    if (targets.size() == kMaxDialAddresses) break;
  }
  if (targets.empty()) {
    if (!addrs.empty()) co_return Error("no known address of a usable family for this endpoint id");
    if (unusable_hints)
      co_return Error("no direct address for this endpoint id (relay servers and custom transports are not supported)");
    co_return Error("no known address for this endpoint id");
  }

  auto waiter = std::make_shared<asio::steady_timer>(strand_);
  std::vector<std::shared_ptr<ConnCore>> attempts;
  struct Cleanup {
    std::vector<std::shared_ptr<ConnCore>>& attempts;
    std::shared_ptr<ConnCore> keep;
    ~Cleanup() {
      for (auto& a : attempts) {
        a->dial_waiter_.reset();
        if (a != keep) a->close_now(0, "", Error("dial abandoned"));
      }
    }
  } cleanup{attempts, nullptr};

  std::optional<Error> first_error;
  for (auto& [sock, addr] : targets) {
    auto c = std::make_shared<ConnCore>(shared_from_this(), sock, false, addr);
    c->dial_waiter_ = waiter;
    if (auto st = c->init_client(id, alpn, limit); !st.ok()) {
      unregister(*c);
      if (!first_error) first_error = st.error();
      continue;
    }
    attempts.push_back(c);
    c->flush();
  }

  for (;;) {
    std::shared_ptr<ConnCore> winner;
    std::optional<Error> decisive, last;
    size_t open = 0;
    for (auto& a : attempts) {
      if (a->state_ == ConnCore::State::Established) {
        winner = a;
        break;
      }
      if (a->state_ == ConnCore::State::Closed) {
        if (a->decisive_error_ && !decisive) decisive = a->closed_error();
        last = a->closed_error();
      } else {
        ++open;
      }
    }
    if (winner) {
      cleanup.keep = winner;
      remember(id, {winner->remote_});
      co_return winner;
    }
    if (decisive) co_return *decisive;
    if (open == 0) {
      if (last && !is_timed_out(*last)) co_return *last;
      if (first_error) co_return *first_error;
      co_return Error("timed out", std::make_error_code(std::errc::timed_out));
    }
    if (Clock::now() >= deadline) co_return Error("timed out", std::make_error_code(std::errc::timed_out));
    waiter->expires_at(deadline);
    boost::system::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

void EndpointCore::shutdown() {
  if (shut_) return;
  shut_ = true;
  std::vector<std::shared_ptr<ConnCore>> all;
  for (auto& [k, c] : conns_)
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  // A close already asked for keeps its code and reason.
  for (auto& c : all)
    c->close_now(c->closing_ ? c->close_code_ : 0, c->closing_ ? c->close_reason_ : "",
                 Error("the endpoint was shut down"));
  conns_.clear();
  for (auto& s : sockets_) {
    boost::system::error_code ec;
    s->sock.close(ec);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public handles

using detail::ConnCore;
using detail::ConnHandle;
using detail::EndpointCore;
using detail::StreamCore;

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor executor, BindOptions options) {
  auto core = std::make_shared<EndpointCore>(std::move(executor));
  TV_CHECK(core->init(std::move(options)));
  // Start receiving on the strand.
  asio::post(core->strand_, [core] { core->start(); });
  return std::shared_ptr<Endpoint>(new Endpoint(core));
}

Endpoint::~Endpoint() { shutdown(); }

void Endpoint::shutdown() {
  asio::post(core_->strand_, [c = core_] { c->shutdown(); });
}

const EndpointId& Endpoint::id() const { return core_->id_; }

std::vector<udp::endpoint> Endpoint::local_addresses() const {
  std::vector<udp::endpoint> out;
  for (auto& s : core_->sockets_) out.push_back(s->local);
  return out;
}

awaitable<Result<Connection>> Endpoint::connect(EndpointId id, std::vector<AddressHint> hints, std::string_view alpn,
                                                std::chrono::milliseconds limit) {
  auto core = core_;
  std::string alpn_text(alpn);
  auto op = core->connect(id, std::move(hints), std::move(alpn_text), limit);
  auto r = co_await detail::on_strand(core->strand_, std::move(op));
  if (!r.ok()) co_return std::move(r).error();
  co_return Connection(std::make_shared<ConnHandle>(std::move(r).value()));
}

awaitable<Result<Stream>> Connection::open_bi() {
  auto h = handle_;
  auto op = h->core->open_bi();
  auto r = co_await detail::on_strand(h->core->ep_->strand_, std::move(op));
  if (!r.ok()) co_return std::move(r).error();
  co_return Stream(h, std::move(r).value());
}

awaitable<Result<Stream>> Connection::accept_bi() {
  auto h = handle_;
  auto op = h->core->accept_bi();
  auto r = co_await detail::on_strand(h->core->ep_->strand_, std::move(op));
  if (!r.ok()) co_return std::move(r).error();
  co_return Stream(h, std::move(r).value());
}

void Connection::close(uint64_t code, std::string_view reason) {
  asio::post(handle_->core->ep_->strand_,
             [c = handle_->core, code, r = std::string(reason)]() mutable { c->close_graceful(code, std::move(r)); });
}

awaitable<void> Connection::wait_closed() {
  auto c = handle_->core;
  auto wait = [](std::shared_ptr<ConnCore> c) -> awaitable<void> {
    while (c->state_ != ConnCore::State::Closed) co_await c->signal_.wait();
  };
  auto waiting = wait(c);
  co_await asio::co_spawn(c->ep_->strand_, std::move(waiting), use_awaitable);
}

const EndpointId& Connection::remote_id() const { return handle_->core->remote_id_; }
const std::string& Connection::alpn() const { return handle_->core->alpn_; }

std::optional<PeerClose> Connection::peer_close() const {
  // Written on the strand before the state turns Closed; read here after
  // wait_closed() or a failed operation, which synchronise with it.
  return handle_->core->peer_close_;
}

awaitable<Result<size_t>> Stream::read(std::span<uint8_t> buf) {
  auto& c = conn_->core;
  auto& s = stream_;
  // Bytes received are taken here, on the caller's executor, waiting here
  // for more when there are none; an end, a reset or a failure is reported
  // by the strand.
  for (;;) {
    std::optional<size_t> got;
    bool post_credit = false;
    {
      std::lock_guard lock(s->mu);
      got = s->take(buf);
      if (got) {
        if (!s->credit_posted && (s->credit_pending >= detail::kCreditBatch || s->closed)) {
          s->credit_posted = true;
          post_credit = true;
        }
      } else if (!buf.empty() && !s->rx_fin && !s->rx_reset && !s->closed && !s->conn_closed) {
        s->rx_waiting = true;
      } else {
        break;
      }
    }
    if (got) {
      if (post_credit) asio::post(c->ep_->strand_, [c, s] { c->give_credit(*s); });
      co_return *got;
    }
    boost::system::error_code ec;
    const asio::any_io_executor continuing = co_await detail::continuing_executor();
    auto token = asio::bind_executor(continuing, asio::redirect_error(use_awaitable, ec));
    co_await s->rx_wake.async_receive(token);
  }
  auto op = c->read(s, buf);
  co_return co_await detail::on_strand(c->ep_->strand_, std::move(op));
}

awaitable<Status> Stream::write_all(std::span<const uint8_t> data) {
  auto& c = conn_->core;
  auto& s = stream_;
  // Bytes are queued here, on the caller's executor, asking the strand for
  // one flush at a time; when the send buffer is full the write waits here
  // for room. A failure is reported by the strand.
  size_t off = 0;
  bool waited = false;
  while (off < data.size()) {
    size_t n = 0;
    {
      std::lock_guard lock(s->mu);
      if (s->conn_closed || s->reset_asked || s->rx_reset || s->tx_dead || s->closed || s->fin_wanted) break;
      size_t room = s->send_room();
      size_t left = data.size() - off;
      size_t need = waited ? std::min(left, detail::kSendResume) : 1;
      if (room >= need) {
        n = std::min(left, room);
        s->append(data.subspan(off, n));
      } else {
        s->tx_waiting = true;
        s->tx_need = need;
      }
    }
    if (n > 0) {
      off += n;
      c->kick();
      continue;
    }
    waited = true;
    boost::system::error_code ec;
    const asio::any_io_executor continuing = co_await detail::continuing_executor();
    auto token = asio::bind_executor(continuing, asio::redirect_error(use_awaitable, ec));
    co_await s->tx_wake.async_receive(token);
  }
  if (off == data.size()) co_return Status{};
  auto op = c->write_all(s, data.subspan(off));
  co_return co_await detail::on_strand(c->ep_->strand_, std::move(op));
}

awaitable<Status> Stream::finish() {
  auto c = conn_->core;
  auto s = stream_;
  auto op = [](std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s) -> awaitable<Status> {
    co_return c->finish(*s);
  }(c, s);
  co_return co_await detail::on_strand(c->ep_->strand_, std::move(op));
}

void Stream::reset(uint64_t code) {
  auto c = conn_->core;
  {
    // Later writes go by the strand, after this reset.
    std::lock_guard lock(stream_->mu);
    stream_->reset_asked = true;
  }
  asio::post(c->ep_->strand_, [c, s = stream_, code] { c->reset(*s, code); });
}

int64_t Stream::id() const { return stream_->id; }

}  // namespace tovira::p2p
