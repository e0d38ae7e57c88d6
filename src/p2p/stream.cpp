// Streams on their connection's home: opening and accepting them, the bytes
// received and the flow-control credit handed back for those taken, queueing
// bytes to send and the room for them, finishing and resetting; the ngtcp2
// stream callbacks; the public Connection::open_bi/accept_bi and Stream
// handles.
#include "p2p/core.hpp"

#include <boost/asio/dispatch.hpp>

namespace tovira::p2p {
namespace detail {

size_t StreamCore::unsent_vecs(ngtcp2_vec* vec, size_t max, bool* all) const {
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

void StreamCore::acked_to(uint64_t end) {
  tx_acked = std::max(tx_acked, end);
  while (!tx.empty() && tx_base + tx.front().size() <= tx_acked) {
    tx_base += tx.front().size();
    tx.pop_front();
  }
}

std::optional<size_t> StreamCore::take(std::span<uint8_t> buf) {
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
  return n;
}

int ConnCore::cb_recv_stream_data(ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                  size_t len, void* ud, void* sud) {
  return guard_callback(static_cast<ConnCore*>(ud), [&] {
    auto* s = static_cast<StreamCore*>(sud);
    if (!s) {
      // Nobody will read this stream: give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(c, id, len);
      ngtcp2_conn_extend_max_offset(c, len);
      return 0;
    }
    s->rx.insert(s->rx.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->readable.wake_all();
    return 0;
  });
}

int ConnCore::cb_acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud) {
  return guard_callback(static_cast<ConnCore*>(ud), [&] {
    if (auto* s = static_cast<StreamCore*>(sud)) {
      s->acked_to(offset + len);
      // A waiting write looks again once the room it waits for is there.
      if (s->send_room() >= s->tx_need) s->writable.wake_all();
    }
    return 0;
  });
}

int ConnCore::cb_stream_open(ngtcp2_conn* c, int64_t id, void* ud) {
  auto* self = static_cast<ConnCore*>(ud);
  return guard_callback(self, [&] {
    if (id & 0x2) return 0;  // unidirectional: never allowed by our parameters
    auto s = std::make_shared<StreamCore>(id, self->ex_);
    self->streams_[id] = s;
    self->incoming_.push_back(s);
    ngtcp2_conn_set_stream_user_data(c, id, s.get());
    self->signal_.wake_all();
    return 0;
  });
}

int ConnCore::cb_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
  auto* self = static_cast<ConnCore*>(ud);
  return guard_callback(self, [&] {
    if (auto* s = static_cast<StreamCore*>(sud)) {
      s->closed = true;
      s->notify_all();
    }
    self->closed_streams_.push_back(id);
    return 0;
  });
}

int ConnCore::cb_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t code, void* ud, void* sud) {
  return guard_callback(static_cast<ConnCore*>(ud), [&] {
    if (auto* s = static_cast<StreamCore*>(sud)) {
      if (!s->rx_fin) s->rx_reset = code;
      s->notify_all();
    }
    return 0;
  });
}

int ConnCore::cb_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
  static_cast<ConnCore*>(ud)->signal_.wake_all();
  return 0;
}

void ConnCore::credit(StreamCore& s, size_t n) {
  if (state_ == State::Closed) return;
  // Handed back as soon as the bytes are taken: ngtcp2 decides when the
  // peer hears of it, and the flush right after lets it say so at once,
  // whether or not more packets are on their way to make it write.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::open_bi() {
  for (;;) {
    if (state_ != State::Established) co_return closed_error();
    if (closing_) co_return Error("the connection is closing");
    auto s = std::make_shared<StreamCore>(-1, ex_);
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
    if (auto got = s->take(buf)) {
      credit(*s, *got);
      co_return *got;
    }
    if (s->rx_reset) co_return Error(fmt::format("the peer reset the stream (code {})", *s->rx_reset));
    if (s->rx_fin) co_return size_t(0);
    if (state_ == State::Closed) co_return closed_error();
    if (s->closed) co_return Error("the stream is closed");
    if (buf.empty()) co_return size_t(0);
    co_await s->readable.wait();
  }
}

awaitable<Status> ConnCore::write_all(std::shared_ptr<StreamCore> s, std::span<const uint8_t> data) {
  size_t off = 0;
  bool waited = false;
  while (off < data.size()) {
    if (state_ == State::Closed) co_return closed_error();
    if (s->rx_reset) co_return Error(fmt::format("the peer reset the stream (code {})", *s->rx_reset));
    if (s->tx_dead || s->closed) co_return Error("the stream is closed");
    if (s->fin_wanted) co_return Error("the stream is finished");
    const size_t room = s->send_room(), left = data.size() - off;
    // After a wait, go on only once a good part is free again.
    const size_t need = waited ? std::min(left, kSendResume) : 1;
    if (room >= need) {
      const size_t n = std::min(left, room);
      s->append(data.subspan(off, n));
      off += n;
      schedule_flush();
      continue;
    }
    waited = true;
    s->tx_need = need;
    co_await s->writable.wait();
    s->tx_need = 0;
  }
  co_return Status{};
}

Status ConnCore::finish(StreamCore& s) {
  if (state_ == State::Closed) return closed_error();
  if (s.tx_dead || s.closed) return Error("the stream is closed");
  s.fin_wanted = true;
  schedule_flush();
  return {};
}

void ConnCore::reset(StreamCore& s, uint64_t code) {
  if (state_ == State::Closed || s.closed) return;
  s.tx_dead = true;
  ngtcp2_conn_shutdown_stream(conn_, s.id, code);
  s.notify_all();
  schedule_flush();
}

}  // namespace detail

using detail::ConnCore;
using detail::StreamCore;

// Each operation runs in place when awaited on the connection's home (the
// relay's case: no hand-over at all), else as a task there.

awaitable<Result<Stream>> Connection::open_bi() {
  auto h = handle_;
  auto inner = h->core->open_bi();
  auto op = async::run_on(h->core->ex_, std::move(inner));
  auto r = co_await std::move(op);
  if (!r.ok()) co_return std::move(r).error();
  co_return Stream(h, std::move(r).value());
}

awaitable<Result<Stream>> Connection::accept_bi() {
  auto h = handle_;
  auto inner = h->core->accept_bi();
  auto op = async::run_on(h->core->ex_, std::move(inner));
  auto r = co_await std::move(op);
  if (!r.ok()) co_return std::move(r).error();
  co_return Stream(h, std::move(r).value());
}

awaitable<Result<size_t>> Stream::read(std::span<uint8_t> buf) {
  auto& c = conn_->core;
  auto inner = c->read(stream_, buf);
  auto op = async::run_on(c->ex_, std::move(inner));
  co_return co_await std::move(op);
}

awaitable<Status> Stream::write_all(std::span<const uint8_t> data) {
  auto& c = conn_->core;
  auto inner = c->write_all(stream_, data);
  auto op = async::run_on(c->ex_, std::move(inner));
  co_return co_await std::move(op);
}

awaitable<Status> Stream::finish() {
  auto c = conn_->core;
  auto s = stream_;
  auto op = [](std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s) -> awaitable<Status> {
    co_return c->finish(*s);
  };
  auto inner = op(c, s);
  auto task = async::run_on(c->ex_, std::move(inner));
  co_return co_await std::move(task);
}

void Stream::reset(uint64_t code) {
  // In place when called on the home, so that a later write there fails.
  asio::dispatch(conn_->core->ex_, [c = conn_->core, s = stream_, code] { c->reset(*s, code); });
}

int64_t Stream::id() const { return stream_->id; }

}  // namespace tovira::p2p
