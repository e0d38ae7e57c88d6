// The SSH transport layer, server side. It joins the pieces that do the work
// without I/O (identification lines, packet reader and writer, key-exchange
// driver) with the socket and the output queue: it reads and dispatches the
// transport's own messages, orders the writers and holds their packets back
// during a key exchange, and keeps the time limits and the failure that ends
// the connection.
#include "ssh/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>

#include "base/async.hpp"
#include "base/log.hpp"
#include "ssh/identification.hpp"
#include "ssh/kex_driver.hpp"
#include "ssh/messages.hpp"
#include "ssh/output_queue.hpp"
#include "ssh/packet_reader.hpp"
#include "ssh/packet_writer.hpp"
#include "ssh/transport_cipher.hpp"

namespace tovira::ssh {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLog = "tovira_ssh";
constexpr std::string_view kIdentification = "SSH-2.0-ToviraSSH_0.1";
constexpr size_t kInitialRx = 8192;
constexpr size_t kBulkRx = 256 * 1024;
constexpr size_t kMaxSendPayload = 256 * 1024;
constexpr size_t kMaxHeldBytes = 4 * 1024 * 1024;
constexpr size_t kOutHighWater = 256 * 1024;  // queued bytes beyond which writers wait
constexpr auto kLinger = std::chrono::seconds(10);  // for queued packets once ended locally

// Printable ASCII only, bounded, for peer-supplied texts in error values.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  using KexState = KexDriver::State;
  enum class Deadline { None, Version, Idle };

  Impl(asio::ip::tcp::socket s, std::shared_ptr<const ServerConfig> c)
      : sock(std::move(s)),
        cfg(std::move(c)),
        reader(cfg->max_packet_length),
        output(sock, OutputQueue::Events{[this](const boost::system::error_code& ec) { io_fail(ec, "writing"); },
                                         [this] { signal.wake_all(); }}),
        kex(*cfg),
        timer(sock.get_executor()),
        signal(sock.get_executor()) {
    boost::system::error_code ec;
    peer = sock.remote_endpoint(ec);
    if (cfg->tcp_nodelay) sock.set_option(asio::ip::tcp::no_delay(true), ec);
  }

  ~Impl() { life.reset(); }

  asio::ip::tcp::socket sock;
  std::shared_ptr<const ServerConfig> cfg;
  asio::ip::tcp::endpoint peer;
  std::string server_version, client_version;

  // Receiving.
  wire::Bytes rx;
  size_t rpos = 0, rend = 0;
  PacketReader reader;  // framing, checks and protection of received packets
  bool reading = false;

  // Sending. Packets are framed and protected into the output queue when
  // sent.
  PacketWriter writer;  // framing, numbering and protection of sent packets
  OutputQueue output;
  bool writing = false;
  bool gate_closed = true;  // from our KEXINIT to our NEWKEYS, and before the first exchange
  std::deque<wire::Bytes> held;  // upper-layer packets written while the gate is closed
  size_t held_bytes = 0;
  uint64_t next_turn = 0, serving_turn = 0;  // upper-layer writers, in call order

  KexDriver kex;

  // Failure and time limits.
  std::optional<Error> failed;
  asio::steady_timer timer;
  async::Broadcast signal;  // wakes writers waiting for room, the lock, their turn or the drain
  Deadline deadline_kind = Deadline::None;
  std::function<void(const Error&)> on_end;  // told once, when the transport ends
  Clock::time_point start = Clock::now(), last_rx = Clock::now();
  std::shared_ptr<int> life = std::make_shared<int>(0);

  // --- failure -------------------------------------------------------------

  Error fail(Error e) {
    if (!failed) {
      failed = e;
      timer.cancel();
      output.close_socket();
      signal.wake_all();
      tell_end();
    }
    return *failed;
  }

  // Hands the end to the upper layer's callback, outside the call that ended
  // the transport.
  void tell_end() {
    if (!on_end || !failed) return;
    asio::post(sock.get_executor(), [cb = std::move(on_end), e = *failed]() { cb(e); });
    on_end = nullptr;
  }

  // Ends the transport from this side: calls in progress and later calls
  // get `e` at once, while packets already queued are still written, for at
  // most kLinger, before the socket closes.
  void end_locally(Error e) {
    if (failed) return;
    if (!sock.is_open() || !output.running() || (output.size() == 0 && !output.writing())) {
      fail(std::move(e));
      return;
    }
    failed = std::move(e);
    tell_end();
    boost::system::error_code ig;
    timer.cancel();
    sock.shutdown(asio::ip::tcp::socket::shutdown_receive, ig);  // a read under way ends
    output.linger(kLinger, shared_from_this());
    signal.wake_all();
  }

  // A fatal protocol failure: tells the client why (without waiting), then fails.
  Error fatal(TransportErrc kind, DisconnectReason reason, std::string text) {
    if (!failed && !output.writing() && sock.is_open()) {
      wire::Writer w;
      w.u8(msg::kDisconnect).u32(static_cast<uint32_t>(reason)).string(text).string("");
      if (frame(w.bytes()) != 0) output.write_now();
    }
    return fail(transport_error(kind, std::move(text)));
  }

  Error io_fail(const boost::system::error_code& ec, std::string_view doing) {
    if (failed) return *failed;
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      return fail(transport_error(TransportErrc::closed, client_version.empty()
                                                             ? "connection closed before the identification line"
                                                             : "connection closed by remote host"));
    return fail(transport_error(TransportErrc::io_error, fmt::format("{}: {}", doing, ec.message())));
  }

  // --- time limits ------------------------------------------------------------

  Clock::time_point deadline() const {
    if (deadline_kind == Deadline::Version) return start + cfg->version_timeout;
    return last_rx + cfg->inactivity_timeout;
  }

  void arm_timer(Deadline kind) {
    deadline_kind = kind;
    if (kind == Deadline::Idle && cfg->inactivity_timeout.count() <= 0) return;
    timer.expires_at(deadline());
    std::weak_ptr<int> alive = life;
    timer.async_wait([this, alive](boost::system::error_code ec) {
      if (ec || alive.expired() || failed) return;
      if (Clock::now() >= deadline()) {
        // The transport ends here, whether or not a read is under way: the
        // upper layers may be waiting on something else entirely.
        if (deadline_kind == Deadline::Version)
          fail(transport_error(TransportErrc::timeout,
                               fmt::format("no identification line within {} ms", cfg->version_timeout.count())));
        else
          fail(transport_error(TransportErrc::timeout,
                               fmt::format("inactivity time-out expired ({} ms without traffic)",
                                           cfg->inactivity_timeout.count())));
        return;
      }
      arm_timer(deadline_kind);
    });
  }

  // --- receiving ---------------------------------------------------------------

  // Makes at least n bytes available at rx[rpos].
  awaitable<Status> fill(size_t n) {
    if (rend - rpos >= n) co_return ok_status();
    if (rpos > 0) {
      std::memmove(rx.data(), rx.data() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    // Small packets need a small buffer, so an idle connection stays small;
    // once bulk-sized packets come, the buffer takes many of them per read.
    if (rx.size() < n) rx.resize(n <= kInitialRx ? kInitialRx : std::max(n + kInitialRx, kBulkRx));
    while (rend < n) {
      if (failed) co_return *failed;
      auto [ec, got] = co_await sock.async_read_some(asio::buffer(rx.data() + rend, rx.size() - rend), kTok);
      if (failed) co_return *failed;  // ended meanwhile: what came in is not looked at
      if (ec) co_return io_fail(ec, "reading");
      rend += got;
      last_rx = Clock::now();
    }
    co_return ok_status();
  }

  awaitable<Status> version_exchange() {
    server_version = cfg->identification.empty() ? std::string(kIdentification) : cfg->identification;
    const std::string ours = server_version + "\r\n";
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(ours), kTok);
    if (ec) co_return io_fail(ec, "sending the identification line");
    size_t lines = 0;
    for (;;) {
      std::optional<IdentificationLine> line;
      for (size_t scanned = 0; !line;) {
        auto taken = take_identification_line(wire::ByteView(rx.data() + rpos, rend - rpos), scanned);
        if (!taken.ok()) co_return fail(std::move(taken).error());
        line = *taken;
        if (!line) TV_CO_CHECK(co_await fill(scanned + 1));
      }
      std::string_view l = line->text;
      rpos += line->consumed;
      if (l.starts_with("SSH-")) {
        if (!l.starts_with("SSH-2.0-") && !l.starts_with("SSH-1.99-"))
          co_return fatal(TransportErrc::bad_version, DisconnectReason::protocol_version_not_supported,
                          fmt::format("unsupported protocol version in \"{}\"", printable(l)));
        client_version = std::string(l);
        co_return ok_status();
      }
      if (++lines > cfg->max_banner_lines)
        co_return fail(
            transport_error(TransportErrc::bad_version, "too many lines before the identification line"));
    }
  }

  // Takes the next packet from the receive buffer when it is all there:
  // checked and decrypted in place, its payload valid until the next fill().
  // Otherwise returns an empty view and sets `need` to the bytes to buffer
  // first. Bulk data arrives many packets per read, and they are taken out
  // here without suspending.
  Result<wire::ByteView> parse(size_t& need) {
    need = 0;
    auto step = reader.next(rx.data() + rpos, rend - rpos);
    if (!step.ok()) {
      Error e = std::move(step).error();
      bool mac = is_transport_error(e, TransportErrc::mac_failure);
      return fatal(mac ? TransportErrc::mac_failure : TransportErrc::protocol_error,
                   mac ? DisconnectReason::mac_error : DisconnectReason::protocol_error, e.text());
    }
    if (step->need) {
      need = step->need;
      return wire::ByteView{};
    }
    rpos += step->consumed;
    return step->payload;
  }

  // One packet, reading as needed.
  awaitable<Result<wire::ByteView>> read_raw() {
    for (;;) {
      size_t need = 0;
      auto pkt = parse(need);
      if (!pkt.ok() || need == 0) co_return pkt;
      TV_CO_CHECK(co_await fill(need));
    }
  }

  // --- sending -------------------------------------------------------------------

  // Frames and protects one payload at the end of the output queue; returns
  // the bytes added, 0 on failure (then nothing is added).
  size_t frame(wire::ByteView payload) {
    const size_t total = writer.packet_size(payload.size());
    uint8_t* p = output.room(total);
    if (!writer.write(payload, p)) return 0;
    output.added(total);
    return total;
  }

  // Queues one payload for the flusher, without suspending; the caller holds
  // the write lock (or, for the fast path of send(), no one does).
  Status queue_locked(wire::ByteView payload) {
    if (failed) return *failed;
    if (payload.empty() || payload.size() > kMaxSendPayload)
      return Error(fmt::format("payload of {} bytes cannot be sent", payload.size()));
    if (frame(payload) == 0)
      return fail(transport_error(TransportErrc::protocol_error, "packet encryption failed"));
    output.flush(shared_from_this());
    return ok_status();
  }

  // Waits while more than kOutHighWater bytes are queued behind the write
  // under way, so a fast writer is held to the socket's pace.
  awaitable<Status> wait_for_room() {
    while (!failed && output.size() >= kOutHighWater) co_await signal.wait();
    if (failed) co_return *failed;
    co_return ok_status();
  }

  // Sends one payload; the caller holds the write lock.
  awaitable<Status> send_locked(wire::ByteView payload) {
    TV_CO_CHECK(queue_locked(payload));
    if (output.size() >= kOutHighWater) TV_CO_CHECK(co_await wait_for_room());
    co_return ok_status();
  }

  // Waits until everything queued is written (or the transport fails).
  awaitable<void> drain() {
    while (!failed && (output.size() != 0 || output.writing())) co_await signal.wait();
  }

  awaitable<void> lock() {
    while (!failed && writing) co_await signal.wait();
    writing = true;
  }

  void unlock() {
    writing = false;
    signal.wake_all();
  }

  // Upper-layer (gated) writes go out in the order they were called: each
  // takes a turn number when called and waits for its turn, so a writer that
  // comes back at once cannot slip in ahead of those already waiting.
  // Transport messages (key exchange, DISCONNECT, UNIMPLEMENTED, ...) only take
  // the write lock, so a key exchange never waits behind upper-layer writers.
  // A write completes once its packet is queued for the socket; a write error
  // ends the transport, and later calls return it.
  awaitable<Status> send(wire::ByteView payload, bool gated) {
    if (!gated) {
      co_await lock();
      Status st = co_await send_locked(payload);
      if (st.ok() && rekey_due()) st = co_await maybe_rekey_locked();
      unlock();
      co_return st;
    }
    uint64_t turn = next_turn++;
    while (!failed && turn != serving_turn) co_await signal.wait();
    Status st = ok_status();
    for (;;) {
      if (failed) {
        st = *failed;
        break;
      }
      // During a key exchange, upper-layer packets are held back and sent right
      // after our NEWKEYS, so a caller that both reads and writes never waits on
      // an exchange that only its own reading can complete. Past the bound the
      // caller waits for the exchange.
      if (gate_closed && held_bytes + payload.size() <= kMaxHeldBytes) {
        if (payload.empty() || payload.size() > kMaxSendPayload) {
          st = Error(fmt::format("payload of {} bytes cannot be sent", payload.size()));
        } else {
          held.emplace_back(payload.begin(), payload.end());
          held_bytes += payload.size();
        }
        break;
      }
      if (!gate_closed && !writing) {
        // Queuing does not suspend, so it needs no lock; the lock is taken
        // only for a re-exchange this packet makes due.
        st = queue_locked(payload);
        if (st.ok() && rekey_due()) {
          writing = true;
          st = co_await maybe_rekey_locked();
          writing = false;
        }
        if (st.ok() && output.size() >= kOutHighWater) st = co_await wait_for_room();
        break;
      }
      co_await signal.wait();
    }
    ++serving_turn;
    signal.wake_all();
    co_return st;
  }

  // --- key exchange ------------------------------------------------------------------

  bool rekey_due() const { return kex.rekey_due(writer.bytes(), reader.bytes()); }

  // A failure of the key exchange: the client is told why, with the reason
  // its kind calls for.
  Error kex_failure(const Error& e) {
    if (is_transport_error(e, TransportErrc::protocol_error))
      return fatal(TransportErrc::protocol_error, DisconnectReason::protocol_error, e.text());
    const TransportErrc kind = is_transport_error(e, TransportErrc::no_common_algorithm)
                                   ? TransportErrc::no_common_algorithm
                                   : TransportErrc::kex_failed;
    return fatal(kind, DisconnectReason::key_exchange_failed, e.text());
  }

  awaitable<Status> send_our_kexinit_locked() {
    const wire::Bytes& ours = kex.start();
    gate_closed = true;
    co_return co_await send_locked(ours);
  }

  awaitable<Status> maybe_rekey_locked() {
    if (!rekey_due()) co_return ok_status();
    TV_DEBUG(kLog, "starting key re-exchange ({} bytes out, {} bytes in)", writer.bytes(), reader.bytes());
    co_return co_await send_our_kexinit_locked();
  }

  awaitable<Status> on_kexinit(wire::ByteView pkt) {
    Status taken = kex.take_client_kexinit(pkt, reader.last_sequence());
    if (!taken.ok()) co_return kex_failure(taken.error());
    if (kex.state() == KexState::Idle) {
      co_await lock();
      Status st = co_await send_our_kexinit_locked();
      unlock();
      TV_CO_CHECK(st);
    }
    Status chosen = kex.choose();
    if (!chosen.ok()) co_return kex_failure(chosen.error());
    co_return ok_status();
  }

  awaitable<Status> on_kex_message(wire::ByteView pkt) {
    if (kex.skip_guessed_packet()) co_return ok_status();
    auto step = kex.on_message(pkt, client_version, server_version);
    if (!step.ok()) co_return kex_failure(step.error());
    co_await lock();
    Status st = ok_status();
    if (!step->reply.empty()) st = co_await send_locked(step->reply);
    if (st.ok() && step->keys_ready) {
      // The new keys take over right behind NEWKEYS in the output, with no
      // suspension in between.
      const uint8_t newkeys = msg::kNewKeys;
      st = queue_locked(wire::ByteView(&newkeys, 1));
      if (st.ok()) {
        writer.set_cipher(kex.take_send_cipher());
        writer.reset_bytes();  // counted per key
        if (kex.strict()) writer.reset_sequence();
        gate_closed = false;
        if (!step->ext_info.empty()) st = co_await send_locked(step->ext_info);
        while (st.ok() && !held.empty()) {
          st = co_await send_locked(held.front());
          held_bytes -= held.front().size();
          held.pop_front();
        }
      }
    }
    unlock();
    co_return st;
  }

  Status on_newkeys() {
    auto cipher = kex.on_newkeys();
    if (!cipher.ok()) return kex_failure(cipher.error());
    reader.set_cipher(std::move(*cipher));
    if (kex.strict()) reader.reset_sequence();
    reader.reset_bytes();
    return ok_status();
  }

  Error client_disconnect(wire::ByteView pkt) {
    wire::Reader r(pkt);
    r.u8();
    auto code = r.u32();
    auto text = r.text();
    return fail(transport_error(TransportErrc::disconnected, fmt::format("client disconnected (reason {}): {}",
                                                                         code.value_or(0),
                                                                         printable(text.value_or("")))));
  }

  // Handles transport messages; true when `pkt` is for the upper layers.
  awaitable<Result<bool>> process(wire::ByteView pkt) {
    uint8_t type = pkt[0];
    bool initial = kex.count() == 0;
    if (type == msg::kDisconnect) co_return client_disconnect(pkt);
    if (kex.state() == KexState::Running) {
      if (type >= 30 && type <= 49) {
        TV_CO_CHECK(co_await on_kex_message(pkt));
        co_return false;
      }
      if (type == msg::kNewKeys) {
        TV_CO_CHECK(on_newkeys());
        co_return false;
      }
      if (type == msg::kKexInit) {
        TV_CO_CHECK(co_await on_kexinit(pkt));
        co_return false;
      }
      if (initial && kex.strict())
        co_return fatal(TransportErrc::protocol_error, DisconnectReason::protocol_error,
                        fmt::format("strict key exchange violated: unexpected message {} during key exchange", type));
      if (type == msg::kIgnore || type == msg::kDebug || type == msg::kUnimplemented) co_return false;
      // Some clients keep sending connection-layer messages after their
      // KEXINIT during a re-exchange. They are authenticated under the current
      // keys, so they are passed on rather than dropped or refused.
      if (initial || type < 50)
        co_return fatal(TransportErrc::protocol_error, DisconnectReason::protocol_error,
                        fmt::format("unexpected message {} during key exchange", type));
      co_return true;
    }
    switch (type) {
      case msg::kIgnore:
      case msg::kUnimplemented:
      case msg::kExtInfo:
        co_return false;
      case msg::kDebug: {
        wire::Reader r(pkt);
        r.u8();
        r.boolean();
        TV_DEBUG(kLog, "client debug message: {}", printable(r.text().value_or("")));
        co_return false;
      }
      case msg::kKexInit:
        TV_CO_CHECK(co_await on_kexinit(pkt));
        co_return false;
      default:
        break;
    }
    if (type == msg::kServiceRequest || type == msg::kServiceAccept || type >= 50) {
      if (initial)
        co_return fatal(TransportErrc::protocol_error, DisconnectReason::protocol_error,
                        fmt::format("unexpected message {} before the key exchange", type));
      co_return true;
    }
    const uint32_t sequence = reader.last_sequence();
    TV_CO_CHECK(co_await send_unimplemented(sequence));
    co_return false;
  }

  awaitable<Status> send_unimplemented(uint32_t seq) {
    wire::Writer w;
    w.u8(msg::kUnimplemented).u32(seq);
    co_return co_await send(w.bytes(), false);
  }

  awaitable<Status> handshake() {
    if (failed) co_return *failed;
    if (!kex.offers_host_key()) co_return fail(Error("no host key configured"));
    arm_timer(Deadline::Version);
    TV_CO_CHECK(co_await version_exchange());
    arm_timer(Deadline::Idle);
    co_await lock();
    Status st = co_await send_our_kexinit_locked();
    unlock();
    TV_CO_CHECK(st);
    while (kex.count() == 0) {
      TV_CO_TRY(wire::ByteView pkt, co_await read_raw());
      TV_CO_TRY(bool deliver, co_await process(pkt));
      (void)deliver;  // process() refuses upper-layer messages before the first NEWKEYS
    }
    co_return ok_status();
  }

  awaitable<Result<wire::ByteView>> read_view() {
    if (failed) co_return *failed;
    if (kex.count() == 0) co_return Error("read before the handshake");
    if (reading) co_return Error("concurrent reads on one transport");
    reading = true;
    for (;;) {
      size_t need = 0;
      auto pkt = parse(need);
      if (pkt.ok() && need) {
        Status st = co_await fill(need);
        if (st.ok()) continue;
        pkt = std::move(st).error();
      }
      if (!pkt.ok()) {
        reading = false;
        co_return std::move(pkt).error();
      }
      // Upper-layer messages outside a key exchange need nothing of process().
      uint8_t type = (*pkt)[0];
      Result<bool> deliver = true;
      if (kex.state() == KexState::Running || !(type >= 50 || type == msg::kServiceRequest || type == msg::kServiceAccept))
        deliver = co_await process(*pkt);
      if (!deliver.ok()) {
        reading = false;
        co_return std::move(deliver).error();
      }
      if (*deliver) {
        if (rekey_due()) {
          co_await lock();
          Status st = co_await maybe_rekey_locked();
          unlock();
          if (!st.ok()) {
            reading = false;
            co_return std::move(st).error();
          }
        }
        reading = false;
        co_return *pkt;
      }
    }
  }
};

Transport::Transport(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(config))) {}

// Calls still suspended inside the transport hold their own reference to its
// state; closing here makes them end with an error instead of waiting.
Transport::~Transport() {
  impl_->end_locally(transport_error(TransportErrc::local_disconnect, "transport destroyed"));
}

awaitable<Status> Transport::handshake() {
  auto impl = impl_;
  co_return co_await impl->handshake();
}

awaitable<Result<wire::Bytes>> Transport::read_packet() {
  auto impl = impl_;
  TV_CO_TRY(wire::ByteView v, co_await impl->read_view());
  co_return wire::Bytes(v.begin(), v.end());
}

awaitable<Result<wire::ByteView>> Transport::read_packet_view() {
  auto impl = impl_;
  co_return co_await impl->read_view();
}

awaitable<Status> Transport::write_packet(wire::ByteView payload) {
  if (payload.empty()) co_return Error("empty payload");
  uint8_t type = payload[0];
  bool gated = type > msg::kDebug;
  auto impl = impl_;
  co_return co_await impl->send(payload, gated);
}

wire::ByteView Transport::session_id() const {
  return impl_->kex.session_id();
}

uint32_t Transport::last_read_sequence() const {
  return impl_->reader.last_sequence();
}

awaitable<Status> Transport::send_unimplemented(uint32_t seq) {
  auto impl = impl_;
  co_return co_await impl->send_unimplemented(seq);
}

awaitable<void> Transport::disconnect(DisconnectReason reason, std::string_view description) {
  auto impl = impl_;
  Impl& m = *impl;
  if (m.failed) co_return;
  std::string text(description);
  co_await m.lock();
  if (!m.failed) {
    wire::Writer w;
    w.u8(msg::kDisconnect).u32(static_cast<uint32_t>(reason)).string(text).string("");
    Status st = co_await m.send_locked(w.bytes());
    (void)st;
  }
  m.unlock();
  co_await m.drain();  // what was queued, DISCONNECT last, reaches the socket first
  m.fail(transport_error(TransportErrc::local_disconnect, "disconnected by server: " + text));
}

void Transport::close() {
  impl_->end_locally(transport_error(TransportErrc::local_disconnect, "connection closed by server"));
}

void Transport::abort(Error reason) { impl_->fail(std::move(reason)); }

void Transport::on_end(std::function<void(const Error&)> callback) {
  impl_->on_end = std::move(callback);
  impl_->tell_end();
}

asio::any_io_executor Transport::get_executor() {
  return impl_->sock.get_executor();
}

const asio::ip::tcp::endpoint& Transport::remote_endpoint() const {
  return impl_->peer;
}

std::string_view Transport::client_version() const {
  return impl_->client_version;
}

const NegotiatedAlgorithms& Transport::algorithms() const {
  return impl_->kex.algorithms();
}

bool Transport::strict_kex() const {
  return impl_->kex.strict();
}

uint64_t Transport::kex_count() const {
  return impl_->kex.count();
}

}  // namespace tovira::ssh
