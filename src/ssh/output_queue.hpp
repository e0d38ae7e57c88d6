// The transport's output: sent packets are framed straight into a buffer,
// and a flusher task writes it to the socket, everything queued while one
// write is under way going out in the next, so bulk data takes few system
// calls. The transport decides what is queued and when the connection ends;
// the queue tells it when a write fails and whenever a write completes or
// takes the buffer, so that writers waiting for room or for the queue to
// drain can look again.
//
// Every call must be made on the socket's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/async.hpp"

namespace tovira::ssh {

class OutputQueue {
 public:
  struct Events {
    // A socket write failed (not called once the queue is closed).
    std::function<void(const boost::system::error_code&)> write_failed;
    // The flusher took the buffer, finished a write or stopped.
    std::function<void()> progressed;
  };

  OutputQueue(boost::asio::ip::tcp::socket& socket, Events events);

  // Room for `n` more bytes at the end of the queue; added() then counts
  // what was written there.
  uint8_t* room(size_t n) { return out_.room(n); }
  void added(size_t n) { out_.len += n; }
  // Bytes queued behind the write under way.
  size_t size() const { return out_.len; }
  // True while a write is under way.
  bool writing() const { return flight_busy_; }
  // True while the flusher task runs.
  bool running() const { return flusher_running_; }

  // Starts the flusher for what was added, or wakes it. `owner` is kept
  // alive while the flusher runs.
  void flush(std::shared_ptr<void> owner);
  // Writes what is queued without waiting, as far as the socket takes it; for
  // ending a connection. No write may be under way.
  void write_now();
  // The connection is ending: what is queued is still written, for at most
  // `limit`, and then the socket closes. `owner` is kept alive meanwhile.
  void linger(std::chrono::steady_clock::duration limit, std::shared_ptr<void> owner);
  // Closes the socket both ways; nothing more is written.
  void close_socket();

 private:
  // A growable buffer that keeps its bytes at the start.
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0, len = 0;
    // Room for n more bytes at data + len.
    uint8_t* room(size_t n);
    // Gives the memory back when empty and larger than `keep`.
    void trim(size_t keep);
  };

  static boost::asio::awaitable<void> flusher(OutputQueue& q, std::shared_ptr<void> owner);

  boost::asio::ip::tcp::socket& socket_;
  Events events_;
  // Packets are framed into `out_`; the flusher swaps it with `flight_` and
  // writes that.
  Buffer out_, flight_;
  bool flusher_running_ = false;
  bool flight_busy_ = false;  // the flusher's write is under way
  bool lingering_ = false;    // ending: queued packets still being written
  bool closed_ = false;
  async::Broadcast flush_wake_;  // wakes the flusher when idle
  boost::asio::steady_timer linger_timer_;
};

}  // namespace tovira::ssh
