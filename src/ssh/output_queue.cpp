/*
 * Collects framed packet bytes in `out_` and writes them to the socket with one coroutine, the
 * flusher, which swaps `out_` with `flight_` and writes `flight_` while new packets keep landing
 * in `out_`. flush() starts the flusher or wakes it when it sleeps on `flush_wake_`. linger() lets
 * it write what is left and then close, with a timer as the upper bound. close_socket() sets
 * `closed_`, which ends the flusher. The transport learns of progress and write errors through
 * `events_`.
 */
#include "ssh/output_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace tovira::ssh {

namespace asio = boost::asio;

namespace {
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr size_t kKeep = 64 * 1024;  // buffer kept while idle
}  // namespace

uint8_t* OutputQueue::Buffer::room(size_t n) {
  if (len + n > cap) {
    // Growth at least doubles and never goes below 4096: with len 4000, cap 4096 and n 200 the new
    // capacity is max(4200, 8192, 4096) = 8192.
    size_t c = std::max({len + n, 2 * cap, size_t(4096)});
    auto d = std::make_unique_for_overwrite<uint8_t[]>(c);
    if (len) std::memcpy(d.get(), data.get(), len);
    data = std::move(d);
    cap = c;
  }
  return data.get() + len;
}

void OutputQueue::Buffer::trim(size_t keep) {
  // Only an empty buffer is released, so queued bytes are never lost.
  if (len == 0 && cap > keep) {
    data.reset();
    cap = 0;
  }
}

OutputQueue::OutputQueue(asio::ip::tcp::socket& socket, Events events)
    : socket_(socket),
      events_(std::move(events)),
      flush_wake_(socket.get_executor()),
      linger_timer_(socket.get_executor()) {}

void OutputQueue::flush(std::shared_ptr<void> owner) {
  // The flag stays set until the flusher returns, so a second call only wakes the running task and
  // never starts another.
  if (!flusher_running_) {
    flusher_running_ = true;
    asio::co_spawn(socket_.get_executor(), flusher(*this, std::move(owner)), asio::detached);
  } else {
    flush_wake_.wake_all();
  }
}

// Runs until the queue is closed, or, when lingering, until everything is
// written; sleeps while nothing is queued.
asio::awaitable<void> OutputQueue::flusher(OutputQueue& q, std::shared_ptr<void> owner) {
  while (!q.closed_) {
    if (q.out_.len == 0) {
      if (q.lingering_) break;  // all written: now the socket closes
      // Idle: large buffers from a burst are given back.
      q.out_.trim(kKeep);
      q.flight_.trim(kKeep);
      co_await q.flush_wake_.wait();
      continue;
    }
    // After the last write `flight_` has len 0, so the swap hands its memory back to `out_` for
    // reuse.
    std::swap(q.out_, q.flight_);
    q.flight_busy_ = true;
    // size() has just dropped to 0, so writers waiting for room can go on.
    q.events_.progressed();  // writers waiting for room
    auto [ec, n] = co_await asio::async_write(q.socket_, asio::buffer(q.flight_.data.get(), q.flight_.len), kTok);
    q.flight_busy_ = false;
    // Cleared on success and on error alike, so the buffer starts empty on its next swap.
    q.flight_.len = 0;
    if (ec) {
      if (!q.closed_) q.events_.write_failed(ec);
      break;
    }
    q.events_.progressed();  // callers waiting for the queue to drain
  }
  // Reached when the queue has drained while lingering, or after a write error.
  if (q.lingering_) q.close_socket();
  q.flusher_running_ = false;
  q.events_.progressed();
  (void)owner;
}

void OutputQueue::write_now() {
  // A synchronous write while `flight_` is being written would interleave its bytes with the
  // async_write.
  if (flight_busy_ || out_.len == 0 || !socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (!ec) socket_.write_some(asio::buffer(out_.data.get(), out_.len), ec);
  out_.len = 0;
}

void OutputQueue::linger(std::chrono::steady_clock::duration limit, std::shared_ptr<void> owner) {
  lingering_ = true;
  flush_wake_.wake_all();
  linger_timer_.expires_after(limit);
  // Capturing `owner` keeps the object alive until the timer fires; close_socket() cancels the
  // timer, so the handler then sees an error and does not close again.
  linger_timer_.async_wait([this, owner = std::move(owner)](boost::system::error_code ec) {
    if (!ec) close_socket();
  });
}

void OutputQueue::close_socket() {
  boost::system::error_code ig;
  // Set first, so the flusher's loop ends and a write aborted by the close is not reported through
  // write_failed.
  closed_ = true;
  lingering_ = false;
  linger_timer_.cancel();
  flush_wake_.wake_all();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ig);
  socket_.close(ig);
}

}  // namespace tovira::ssh
