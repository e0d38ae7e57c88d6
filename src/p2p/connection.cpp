// One QUIC connection on its home executor: its set-up, reading its socket,
// the packets it reads and writes, its timer, and how it closes; the ngtcp2
// callbacks for connection ids and the handshake; the public Connection
// handle's close, wait and accessors.
#include "p2p/core.hpp"
#include "base/text.hpp"

namespace tovira::p2p {
namespace detail {

namespace {

// How many callback boundaries are still to throw; zero outside tests, so callback_fault_point
// does nothing.
std::atomic<int> g_callback_faults{0};

}  // namespace

// The next n callback boundaries, counted over all connections, throw std::bad_alloc.
void fail_callbacks_for_testing(int n) { g_callback_faults.store(n); }

void callback_fault_point() {
  // The relaxed load keeps the usual path to one read; fetch_sub claims a fault and throws only if
  // the count it took was positive, so with n = 2 the third boundary passes.
  if (g_callback_faults.load(std::memory_order_relaxed) > 0 && g_callback_faults.fetch_sub(1) > 0)
    throw std::bad_alloc();
}

// The sockaddr copies outlive this call because ngtcp2 paths point into these fields; ref_ lets
// ngtcp2's crypto helper get back to conn_ through get_conn.
ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, asio::any_io_executor home, std::shared_ptr<UdpPort> port,
                   bool server, udp::endpoint remote)
    : ep_(std::move(ep)),
      ex_(std::move(home)),
      port_(std::move(port)),
      server_(server),
      remote_(remote),
      signal_(ex_),
      timer_(ex_),
      linger_(ex_),
      record_close_(ep_->record_close_) {
  local_sa_ = port_->local_sa;
  local_len_ = port_->local_len;
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  remote_len_ = socklen_t(remote.size());
  ref_.get_conn = &ConnCore::get_conn;
  ref_.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

namespace {

// Windows start at the transport parameters' values and may grow up to the max_ caps; the
// handshake must finish within the given time.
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

// The random 18-byte destination id is only a first one, replaced by the server's own during the
// handshake; the 20 s keep-alive comes well inside the 60 s idle timeout.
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
  return {};
}

// The client's source id becomes the destination and original_dcid echoes the id the client
// picked; both that id and our new one are registered, since the client's early packets carry the
// original. shared_from_this needs a shared_ptr owner already.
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

// Only the first failure is kept, so the reported reason is the one that broke the connection.
void ConnCore::callback_failed(std::string what) {
  if (!callback_error_) callback_error_ = fmt::format("a QUIC callback failed: {}", what);
}

void ConnCore::start_reading() {
  // The captured pointer keeps the connection alive while it waits; end() closing the socket
  // completes the wait with an error, which stops the loop.
  port_->sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->state_ == State::Closed) return;
    self->read_socket();
  });
}

void ConnCore::read_socket() {
  // Returning false stops read_datagrams once a datagram closed the connection.
  auto one = [](void* p, const sockaddr_storage& from, socklen_t from_len, const uint8_t* data, size_t len,
                ngtcp2_tstamp ts) {
    auto* self = static_cast<ConnCore*>(p);
    self->on_datagram(from, from_len, data, len, ts);
    return self->state_ != State::Closed;
  };
  try {
    (void)read_datagrams(*port_, kRxBudget, one, this);
    // One flush after the whole batch answers all its packets together; an exception from either
    // call ends the connection without a close packet.
    flush();
  } catch (const std::exception& e) {
    end(Error(fmt::format("reading the socket: {}", e.what())));
  }
  if (state_ != State::Closed) start_reading();
}

namespace {

// The connection whose packet is being read, for the decrypt hook below
// (ngtcp2 gives that callback no user data). Reads are synchronous.
thread_local ConnCore* t_reading = nullptr;

// A QUIC variable-length integer: the first byte's top two bits give a length of 1, 2, 4 or 8
// bytes, big-endian; 0x40 0x25 has length 2 and value 37. False, p unmoved, when bytes run short.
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
  // Only a packet that decrypted is scanned, its plaintext being ctlen less the AEAD overhead;
  // outside on_datagram's read t_reading is null and nothing is scanned.
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ct, ctlen, nonce, noncelen, aad, aadlen);
  if (rv != 0) return rv;
  return guard_callback(t_reading, [&] {
    if (t_reading && t_reading->record_close_ && ctlen >= aead->max_overhead)
      t_reading->scan_for_close(dest, ctlen - aead->max_overhead);
    return 0;
  });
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
    // ACK: largest, delay, range count, first range, then gap and length per range, plus three ECN
    // counts for 0x03.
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
    // Only the transport form carries the causing frame's type, skipped here.
    if (type == 0x1c && !read_varint(p, end, v)) return;
    // A reason longer than what is left leaves peer_close_ unset.
    if (!read_varint(p, end, len) || len > uint64_t(end - p)) return;
    pc.reason.assign(reinterpret_cast<const char*>(p), size_t(len));
    peer_close_ = std::move(pc);
    return;
  }
}

int ConnCore::cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* self = static_cast<ConnCore*>(ud);
  return guard_callback(self, [&] {
    cid->datalen = cidlen;
    random_bytes(cid->data, cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    // A dialled connection has a socket of its own: its ids route nothing.
    if (self->server_) self->ep_->register_cid(cid_key(cid->data, cid->datalen), self->shared_from_this());
    return 0;
  });
}

int ConnCore::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* self = static_cast<ConnCore*>(ud);
  return guard_callback(self, [&] {
    if (!self->server_) return 0;
    std::string key = cid_key(cid->data, cid->datalen);
    auto it = self->ep_->conns_.find(key);
    // The entry goes only while it still points to this connection; cids_ drops the key too, so
    // unregister() has nothing stale to look up.
    if (it != self->ep_->conns_.end() && it->second.get() == self) self->ep_->conns_.erase(it);
    std::erase(self->cids_, key);
    return 0;
  });
}

int ConnCore::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  // Only a flag: on_datagram runs after_handshake once ngtcp2_conn_read_pkt has returned, outside
  // the library, since it may send a close or call on_accept_.
  static_cast<ConnCore*>(ud)->handshake_done_cb_ = true;
  return 0;
}

void ConnCore::on_datagram(const sockaddr_storage& from, socklen_t from_len, const uint8_t* data, size_t len,
                           ngtcp2_tstamp ts) {
  if (state_ == State::Closed) return;
  // The path carries this datagram's sender, not remote_sa_, so ngtcp2 sees the address each
  // packet came from.
  ngtcp2_path p{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), from_len},
                nullptr};
  ngtcp2_pkt_info pi{};
  // Set only around the synchronous read so cb_decrypt finds this connection, then cleared so no
  // later decrypt sees a stale pointer.
  t_reading = this;
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data, len, ts);
  t_reading = nullptr;
  // Streams in closed_streams_ are erased here, after the read returned, even when it failed.
  for (int64_t id : closed_streams_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    // Bit 0 of an id marks server-opened streams, value 2 unidirectional ones; a bidirectional
    // stream the peer opened returns it one stream of credit. On the accepting side id 4
    // qualifies, id 1 is our own.
    bool remote = server_ ? (id & 1) == 0 : (id & 1) == 1;
    if (remote && !(id & 2)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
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
        // A key_problem_ makes the TLS failure a refusal; otherwise the text is a callback's
        // failure or a plain handshake failure.
        if (key_problem_) {
          decisive_error_ = true;
          fail_liberr(rv, *key_problem_);
        } else {
          fail_liberr(rv, callback_error_ ? *callback_error_ : "TLS handshake failed");
        }
        return;
      default:
        fail_liberr(rv, callback_error_ ? *callback_error_ : fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
        return;
    }
  }
  if (handshake_done_cb_ && state_ == State::Handshaking) after_handshake();
  // Accepted connections send once the endpoint's read of their shared
  // socket is done; a dialled connection once it has read its own.
  if (server_ && !touched_ && state_ != State::Closed) {
    // The flag keeps the connection from being queued twice in the endpoint's touched_ list.
    touched_ = true;
    ep_->touched_.push_back(shared_from_this());
  }
}

void ConnCore::after_handshake() {
  gnutls_datum_t sel{};
  if (gnutls_alpn_get_selected_protocol(tls_, &sel) == 0)
    alpn_.assign(reinterpret_cast<const char*>(sel.data), sel.size);
  if (!peer_verified_) {
    decisive_error_ = true;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 42, nullptr, 0);  // bad_certificate
    // send_close goes before end(): once the state is Closed, send_close sends nothing.
    send_close(ccerr);
    end(Error("the peer presented no key"));
    return;
  }
  if (server_) {
    // An empty protocol never matches; a refusal on this side is not marked decisive, unlike the
    // dialler's.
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
  signal_.wake_all();
  // Cancelling dial_waiter_ lets a dial waiting on it resume.
  if (dial_waiter_) dial_waiter_->cancel();
  if (server_ && ep_->on_accept_) {
    TV_DEBUG(kLog, "accepted {} from {} ({})", alpn_, remote_id_, format_socket_address(remote_));
    // The handle closes the connection gracefully when its last copy goes; an exception from
    // on_accept_ is only logged.
    try {
      ep_->on_accept_(Connection(std::make_shared<ConnHandle>(shared_from_this())));
    } catch (const std::exception& e) {
      TV_WARN(kLog, "accepting a connection: {}", e.what());
    }
  }
}

// A TLS failure sends the alert ngtcp2 recorded; any other error sends the library's error code.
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
  // In the closing or draining period a close was already sent or received, so nothing more is
  // written.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto buf = tx_scratch();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) send_datagram(buf.data(), size_t(n));
}

// The application code and reason reach the peer in the close frame.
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
    if (!s->closed && !s->tx_dead && s->tx_acked < s->tx_end) return false;
  }
  return true;
}

void ConnCore::close_graceful(uint64_t code, std::string reason) {
  // Only the first call counts; code and reason are kept for the flush and the linger timer that
  // close later.
  if (state_ == State::Closed || closing_) return;
  closing_ = true;
  close_code_ = code;
  close_reason_ = std::move(reason);
  // Before the handshake ends, or with nothing unacknowledged, there is nothing to wait for.
  if (state_ != State::Established || all_acked()) {
    close_now(close_code_, close_reason_, Error("the connection was closed"));
    return;
  }
  flush();
  linger_.expires_after(kCloseLinger);
  // Waits at most kCloseLinger; flush() closes earlier once every stream is acknowledged. The weak
  // pointer lets the connection go meanwhile, and end() cancels the wait.
  linger_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->close_now(self->close_code_, self->close_reason_, Error("the connection was closed"));
  });
}

void ConnCore::end(Error why) {
  // Only the first call acts, so later ones keep the first reason.
  if (state_ == State::Closed) return;
  TV_DEBUG(kLog, "connection to {} ended: {}", format_socket_address(remote_), text::escape_controls(why.text()));
  state_ = State::Closed;
  error_ = std::move(why);
  timer_.cancel();
  linger_.cancel();
  pending_pkt_.clear();
  if (server_) {
    // Unregistering its ids stops the endpoint routing datagrams to it.
    ep_->unregister(*this);
  } else {
    // The socket was this connection's alone; closing it ends its read.
    boost::system::error_code ignore;
    port_->sock.close(ignore);
    ep_->remove_dialled(this);
  }
  notify_all();
  if (dial_waiter_) dial_waiter_->cancel();
}

void ConnCore::notify_all() {
  signal_.wake_all();
  for (auto& [id, s] : streams_) s->notify_all();
  for (auto& s : incoming_) s->notify_all();
}

bool ConnCore::send_datagram(const uint8_t* p, size_t n, size_t seg) {
  // seg 0, or one covering all n bytes, means a single packet.
  if (seg == 0 || seg >= n) seg = n;
  const sockaddr_storage* to = server_ ? &remote_sa_ : nullptr;
  size_t sent = send_packets(*port_, to, remote_len_, p, n, seg);
  if (sent == n) return true;
  // The unsent rest starts at a packet boundary and waits with its segment size: n = 3000, seg =
  // 1200 and 2400 sent leaves 600 bytes.
  pending_pkt_.assign(p + sent, p + n);
  pending_seg_ = seg;
  wait_writable(port_, shared_from_this());
  return false;
}

void ConnCore::schedule_flush() {
  // At most one flush is posted; the flag drops before flush() so that flush may post the next.
  if (flush_posted_ || state_ == State::Closed) return;
  flush_posted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnCore::flush() {
  if (state_ == State::Closed) return;
  if (!pending_pkt_.empty()) {
    // Moved out first, since send_datagram refills pending_pkt_ with what it cannot send.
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
  auto buf = tx_scratch();
  size_t max_udp = std::min(kMaxTxUdpPayload, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  // Packets per flush follow ngtcp2's send quantum, between 1 and 64: a quantum of 14520 bytes
  // with 1452-byte packets gives 10.
  size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, 64);
  // Streams that hit flow control are stamped with this pass and skipped until the next flush, so
  // the loop does not spin on them.
  ++pass_;
  size_t pkts = 0;
  // Packets of one size gather in buf and leave together.
  size_t used = 0, seg = 0;
  bool blocked = false, wrote_data = false;
  auto send_batch = [&]() {
    bool ok = used == 0 || send_datagram(buf.data(), used, seg);
    used = 0;
    seg = 0;
    return ok;
  };
  for (;;) {
    // A batch that would overflow the scratch buffer leaves first.
    if (used + max_udp > buf.size() && !send_batch()) {
      blocked = true;
      break;
    }
    StreamCore* s = nullptr;
    if (state_ == State::Established) {
      for (auto& [id, st] : streams_) {
        if (st->blocked_pass != pass_ && st->has_sendable()) {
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
      nvec = s->unsent_vecs(vec, 16, &all);
      // FIN goes only with a write offering everything unsent; with more than 16 chunks it waits
      // for a later write.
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
        s->tx_dead = true;
        s->writable.wake_all();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The packet is not finished: its stream bytes count as sent and the loop adds more to the
        // same packet.
        s->consumed(ndatalen, fin);
        wrote_data = true;
        continue;
      }
      fail_liberr(int(n), callback_error_ ? *callback_error_ : fmt::format("QUIC error: {}", ngtcp2_strerror(int(n))));
      return;
    }
    if (s && ndatalen >= 0) s->consumed(ndatalen, fin);
    if (ndatalen > 0) wrote_data = true;
    if (n == 0) break;
    size_t len = size_t(n);
    // UDP GSO needs equal segments: with seg 1200, used 2400 and a 1452-byte packet, the two
    // packets leave and the new one moves to the start.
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
    // A shorter packet may only be the last segment, so it closes the batch.
    if (len < seg && !send_batch()) {
      blocked = true;
      break;
    }
    if (++pkts >= max_pkts) break;
  }
  if (!blocked) send_batch();
  // Pacing spreads a queue of stream data over time. A flush that sent all
  // there was to send, or only acknowledgements and credit, leaves nothing
  // to pace: telling ngtcp2 its transmission time would set a pacing
  // deadline microseconds ahead, and the connection's timer would be armed
  // for it and fire to no purpose (at each batch of received packets, and at
  // each small write such as a forwarded window adjust).
  bool more = blocked;
  for (auto& [id, st] : streams_) more = more || (st->blocked_pass != pass_ && st->has_sendable());
  if (wrote_data && more) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void ConnCore::arm_timer() {
  if (state_ == State::Closed) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);

  // Re-arming costs a system call; a timer already due no later than the new
  // expiry stays (firing early only makes on_timer look again).
  if (exp >= armed_) return;
  // armed_ is UINT64_MAX while no wait is set, so any expiry arms one.
  armed_ = exp;
  ngtcp2_tstamp now = now_ts();
  timer_.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  // A wait that completed after being replaced finds armed_ changed and returns; armed_ resets
  // before on_timer so its flush can arm again.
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
  // Idle close and handshake timeout end without a close packet; the handshake timeout carries
  // errc::timed_out, which is_timed_out matches. Other errors close with the library's code.
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      end(Error("the connection timed out"));
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end(Error("timed out", std::make_error_code(std::errc::timed_out)));
    } else {
      fail_liberr(rv, callback_error_ ? *callback_error_ : fmt::format("QUIC error: {}", ngtcp2_strerror(rv)));
    }
    return;
  }
  flush();
}

ngtcp2_callbacks ConnCore::make_callbacks(bool server) {
  // Only the dialler gets client_initial and recv_retry, only the accepting side
  // recv_client_initial; decrypt goes through cb_decrypt for the close scan.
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

}  // namespace detail

using detail::ConnCore;

asio::any_io_executor Connection::executor() const { return handle_->core->ex_; }

// Posts to the home, where ConnCore lives, and returns at once; the reason is copied since the
// view may not outlive the call.
void Connection::close(uint64_t code, std::string_view reason) {
  asio::post(handle_->core->ex_,
             [c = handle_->core, code, r = std::string(reason)]() mutable { c->close_graceful(code, std::move(r)); });
}

awaitable<void> Connection::wait_closed() {
  auto c = handle_->core;
  auto wait = [](std::shared_ptr<ConnCore> c) -> awaitable<void> {
    while (c->state_ != ConnCore::State::Closed) co_await c->signal_.wait();
  };
  auto waiting = wait(c);
  // run_on puts the loop on the home, where state_ is written.
  auto on_home = async::run_on(c->ex_, std::move(waiting));
  co_await std::move(on_home);
}

const EndpointId& Connection::remote_id() const { return handle_->core->remote_id_; }
const std::string& Connection::alpn() const { return handle_->core->alpn_; }

std::optional<PeerClose> Connection::peer_close() const {
  // Written on the home before the state turns Closed; read here after
  // wait_closed() or a failed operation, which synchronise with it.
  return handle_->core->peer_close_;
}

}  // namespace tovira::p2p
