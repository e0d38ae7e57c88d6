// Streams: opening and accepting them, reading received bytes and handing
// their flow-control credit back, queueing bytes to send, finishing and
// resetting; the public Connection::open_bi/accept_bi and Stream handles.
#include "p2p/core.hpp"

namespace tovira::p2p {
namespace detail {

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

}  // namespace detail

using detail::ConnCore;
using detail::StreamCore;

awaitable<Result<Stream>> Connection::open_bi() {
  auto h = handle_;
  auto r = co_await detail::on_strand(h->core->ep_->strand_, h->core->open_bi());
  if (!r.ok()) co_return std::move(r).error();
  co_return Stream(h, std::move(r).value());
}

awaitable<Result<Stream>> Connection::accept_bi() {
  auto h = handle_;
  auto r = co_await detail::on_strand(h->core->ep_->strand_, h->core->accept_bi());
  if (!r.ok()) co_return std::move(r).error();
  co_return Stream(h, std::move(r).value());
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
    co_await s->rx_wake.async_receive(
        asio::bind_executor(co_await detail::continuing_executor(), asio::redirect_error(use_awaitable, ec)));
  }
  co_return co_await detail::on_strand(c->ep_->strand_, c->read(s, buf));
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
    co_await s->tx_wake.async_receive(
        asio::bind_executor(co_await detail::continuing_executor(), asio::redirect_error(use_awaitable, ec)));
  }
  if (off == data.size()) co_return Status{};
  co_return co_await detail::on_strand(c->ep_->strand_, c->write_all(s, data.subspan(off)));
}

awaitable<Status> Stream::finish() {
  auto c = conn_->core;
  auto s = stream_;
  co_return co_await detail::on_strand(c->ep_->strand_, [](std::shared_ptr<ConnCore> c,
                                                            std::shared_ptr<StreamCore> s) -> awaitable<Status> {
    co_return c->finish(*s);
  }(c, s));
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
