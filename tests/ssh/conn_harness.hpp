// An in-memory packet link and a scripted client for tests of user
// authentication and the connection protocol without a socket.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/wire.hpp"
#include "ssh/config.hpp"
#include "ssh/packet_channel.hpp"

namespace tovira::ssh::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wire::Bytes;

// GoogleTest's ASSERT macros end the function with a plain return, which a coroutine cannot use,
// so this records a non-fatal failure and leaves with co_return instead; it fits only coroutines
// that return awaitable<void>, such as client scripts.
#define CO_ASSERT(cond)                        \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                               \
    }                                          \
  } while (0)

// The server side of the link is the PacketChannel; the test plays the
// client through send() and recv(). An empty payload from recv() means the
// server disconnected (reason and description are recorded).
class FakeLink : public PacketChannel {
 public:
  // Each direction is a concurrent channel with room for 1 << 20 payloads, so the try_send calls
  // below, whose results are ignored, do not wait and fill it only once over a million payloads
  // sit unread.
  explicit FakeLink(asio::any_io_executor ex) : in_(ex, 1 << 20), out_(ex, 1 << 20) {}

  // A server disconnect is checked before a recorded end, and once the link has ended every later
  // read returns that same error without touching the channel.
  asio::awaitable<Result<Bytes>> read_packet() override {
    if (disconnected_) co_return Error("disconnected", make_error_code(TransportErrc::local_disconnect));
    if (ended_) co_return *ended_;
    // The channel fails only after fail() or disconnect() has closed it; end() then keeps
    // whichever error was recorded first, so a read already waiting here reports the error given
    // to fail(), not this one.
    auto [ec, payload] = co_await in_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return end(Error("link closed", make_error_code(TransportErrc::local_disconnect)));
    // Counts every payload taken, the empty disconnect marker included, so after three client
    // messages last_read_sequence() reports 3.
    ++sequence_;
    if (payload.empty()) co_return end(Error("client disconnected", make_error_code(TransportErrc::disconnected)));
    co_return payload;
  }
  // A callback set after the link has already ended is told at once (by a post), so a late
  // registration still learns of the end.
  void on_end(std::function<void(const Error&)> callback) override {
    on_end_ = std::move(callback);
    if (ended_) tell_end();
  }
  // The link ends as a transport does on a failure, whether or not anyone
  // reads: later reads return `e` and the end callback is told.
  void fail(Error e) {
    (void)end(std::move(e));
    // Closing wakes a read parked in async_receive; that read then gets the error passed here,
    // because end() keeps the first error.
    in_.close();
  }
  // After the server disconnects, writes fail and are not counted; written_bytes sums only payload
  // sizes that reached the client's queue.
  asio::awaitable<Status> write_packet(wire::ByteView payload) override {
    if (disconnected_) co_return Error("disconnected", make_error_code(TransportErrc::local_disconnect));
    written_bytes += payload.size();
    out_.try_send(boost::system::error_code{}, Bytes(payload.begin(), payload.end()));
    co_return ok_status();
  }
  wire::ByteView session_id() const override { return session_id_; }
  uint32_t last_read_sequence() const override { return sequence_; }
  // Goes through write_packet, so it counts toward written_bytes and fails once the server has
  // disconnected.
  asio::awaitable<Status> send_unimplemented(uint32_t seq) override {
    wire::Writer w;
    w.u8(msg::kUnimplemented).u32(seq);
    co_return co_await write_packet(w.bytes());
  }
  // A second call does nothing. The empty payload tells the client's recv() that the server ended,
  // and closing in_ wakes any waiting read.
  asio::awaitable<void> disconnect(DisconnectReason reason, std::string_view description) override {
    if (disconnected_) co_return;
    disconnected_ = true;
    disconnect_reason = reason;
    disconnect_description = std::string(description);
    out_.try_send(boost::system::error_code{}, Bytes{});
    in_.close();
    (void)end(Error("disconnected by server", make_error_code(TransportErrc::local_disconnect)));
    co_return;
  }

  // --- the client's side ---
  void send(Bytes payload) { in_.try_send(boost::system::error_code{}, std::move(payload)); }
  void client_disconnect() { send(Bytes{}); }
  // The error code is dropped, so an empty result is the disconnect marker pushed by disconnect().
  asio::awaitable<Bytes> recv() {
    auto [ec, payload] = co_await out_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return payload;
  }
  // nullopt when nothing arrives within `wait`.
  asio::awaitable<std::optional<Bytes>> recv_within(std::chrono::milliseconds wait) {
    using namespace asio::experimental::awaitable_operators;
    // The || operator runs both waits and cancels the one that loses; index 0 of the result means
    // a payload arrived before the timer fired.
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto received = out_.async_receive(asio::use_awaitable);
    auto expired = timer.async_wait(asio::use_awaitable);
    auto either = std::move(received) || std::move(expired);
    auto r = co_await std::move(either);
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
  }

  // Set only by disconnect(), with the description, so a test can check how the server ended.
  std::optional<DisconnectReason> disconnect_reason;
  std::string disconnect_description;
  uint64_t written_bytes = 0;

 private:
  // in_ carries client-to-server payloads and out_ carries server-to-client ones.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)> in_, out_;
  // Keeps only the first error and returns it, so every later read and the end callback report one
  // cause even if fail(), disconnect() and a closed channel all happen.
  Error end(Error e) {
    if (!ended_) {
      ended_ = e;
      tell_end();
    }
    return *ended_;
  }
  // The callback is posted, not called inline, so it never runs inside the caller's stack, and
  // clearing it means it is told at most once.
  void tell_end() {
    if (!on_end_) return;
    asio::post(in_.get_executor(), [cb = std::move(on_end_), e = *ended_]() { cb(e); });
    on_end_ = nullptr;
  }

  // A fixed 32-byte value, the same for every link.
  Bytes session_id_ = Bytes(32, 0x5a);
  bool disconnected_ = false;
  std::optional<Error> ended_;
  std::function<void(const Error&)> on_end_;
  uint32_t sequence_ = 0;
};

// --- client message builders ---
inline Bytes open_session(uint32_t sender, uint32_t window = 1 << 20, uint32_t max_packet = 32768) {
  wire::Writer w;
  w.u8(90).string("session").u32(sender).u32(window).u32(max_packet);
  return std::move(w).take();
}
// Uses the same window (1 << 20) and maximum packet (32768) as open_session's defaults, but takes
// any channel type string.
inline Bytes open_channel_of_type(std::string_view type, uint32_t sender) {
  wire::Writer w;
  w.u8(90).string(type).u32(sender).u32(1 << 20).u32(32768);
  return std::move(w).take();
}
// After the usual open fields come the target host and port, then a fixed originator address and
// port.
inline Bytes open_forward(uint32_t sender, std::string_view host, uint32_t port = 22, uint32_t window = 1 << 20,
                          uint32_t max_packet = 32768) {
  wire::Writer w;
  w.u8(90).string("direct-tcpip").u32(sender).u32(window).u32(max_packet);
  w.string(host).u32(port).string("127.0.0.1").u32(40000);
  return std::move(w).take();
}
// Extra fields are appended raw after the reply flag, so the caller must encode them already, as
// exec_request does with its command string.
inline Bytes channel_request(uint32_t recipient, std::string_view name, bool want_reply, wire::ByteView fields = {}) {
  wire::Writer w;
  w.u8(98).u32(recipient).string(name).boolean(want_reply).raw(fields);
  return std::move(w).take();
}
inline Bytes exec_request(uint32_t recipient, std::string_view command, bool want_reply = true) {
  wire::Writer f;
  f.string(command);
  return channel_request(recipient, "exec", want_reply, f.bytes());
}
// The data goes in as a length-prefixed string, so 9 bytes come before it: "hello" makes a 14-byte
// message, which is why the tests subtract 9 from a data message's size.
inline Bytes channel_data(uint32_t recipient, wire::ByteView data) {
  wire::Writer w;
  w.u8(94).u32(recipient).string(data);
  return std::move(w).take();
}
inline Bytes window_adjust(uint32_t recipient, uint32_t n) {
  wire::Writer w;
  w.u8(93).u32(recipient).u32(n);
  return std::move(w).take();
}
inline Bytes channel_eof(uint32_t recipient) {
  wire::Writer w;
  w.u8(96).u32(recipient);
  return std::move(w).take();
}
inline Bytes channel_close(uint32_t recipient) {
  wire::Writer w;
  w.u8(97).u32(recipient);
  return std::move(w).take();
}
inline Bytes global_request(std::string_view name, bool want_reply) {
  wire::Writer w;
  w.u8(80).string(name).boolean(want_reply);
  return std::move(w).take();
}

// A link, a configuration and a bounded run of a server coroutine (on a
// strand, as in production) beside a client script.
class LinkTest : public ::testing::Test {
 protected:
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  // Built on the strand, so the link's channels and the end callbacks it posts run through the
  // strand.
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(strand);
  std::shared_ptr<ServerConfig> config = std::make_shared<ServerConfig>();
  std::optional<Status> result;

  // The server coroutine runs on the strand and the client script directly on io; an exception
  // from either is rethrown out of io.run_for into the test.
  void run(std::function<asio::awaitable<Status>()> server, std::function<asio::awaitable<void>()> client,
           std::chrono::seconds limit = 20s) {
    bool client_done = false;
    asio::co_spawn(strand, server(), [&](std::exception_ptr e, Status s) {
      if (e) std::rethrow_exception(e);
      result = std::move(s);
    });
    asio::co_spawn(io, client(), [&](std::exception_ptr e) {
      client_done = true;
      if (e) std::rethrow_exception(e);
    });
    // Returns when no work is left or the limit passes, so a hung coroutine shows up below as an
    // unfinished side rather than a hanging test.
    io.run_for(limit);
    EXPECT_TRUE(client_done) << "client script did not finish in time";
    EXPECT_TRUE(result.has_value()) << "server did not finish in time";
  }
};

}  // namespace tovira::ssh::testing
