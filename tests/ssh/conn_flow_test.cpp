// The connection protocol over an in-memory link: flow control both ways
// and the bound of a channel's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

#include "ssh/connection_core.hpp"  // the channel queue, which some tests look into
#include "conn_connection_fixture.hpp"

namespace tovira::ssh::testing {
namespace {

// The client grants a 1000-byte window and 300-byte packets, so the 2500-byte send must stop after
// 1000 bytes and go on only after a window adjust.
TEST_F(ConnectionTest, SendsSplitToMaxPacketAndWaitForWindow) {
  Bytes payload(2500);
  // Each byte differs from its neighbours, so the final comparison catches packets out of order or
  // repeated.
  std::iota(payload.begin(), payload.end(), 0);
  std::optional<Status> sent;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(8, /*window=*/1000, /*max_packet=*/300);
    // send_data runs detached because it blocks on the window; `sent` stays empty until it
    // completes, which is checked while the window is used up.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { sent = co_await handler.parked.at(id).send_data(payload); },
        asio::detached);
    Bytes got;
    size_t packets = 0;
    // Reads data messages (type 94) for client channel 8 until `until` bytes have arrived,
    // checking each against the 300-byte maximum.
    auto collect = [&](size_t until) -> asio::awaitable<void> {
      while (got.size() < until) {
        Bytes m = co_await link->recv();
        wire::Reader r(m);
        EXPECT_EQ(r.u8(), 94);
        EXPECT_EQ(r.u32(), 8u);
        auto data = r.string();
        CO_ASSERT(data.has_value());
        EXPECT_LE(data->size(), 300u);
        got.insert(got.end(), data->begin(), data->end());
        ++packets;
      }
    };
    co_await collect(1000);
    EXPECT_EQ(got.size(), 1000u);
    // The window is used up: nothing more comes until the client adjusts it.
    auto early = co_await link->recv_within(300ms);
    EXPECT_FALSE(early.has_value());
    EXPECT_FALSE(sent.has_value());
    // 5000 is more than the 1500 bytes still to send, so the rest goes without another wait.
    link->send(window_adjust(id, 5000));
    co_await collect(2500);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(packets, 4u + 5u);  // 1000 as 300+300+300+100, then 1500 in 300s
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->ok());
}

// The client keeps its own count of the server's window: it sends 8192-byte chunks while they fit,
// reads back all it sent through a 5000-byte buffer, then waits for window adjusts (type 93 for
// client channel 2) until another chunk fits. A 64 KiB window is eight chunks, so each round
// stalls until reading gives window back.
TEST_F(ConnectionTest, ReadingGivesWindowBackSoTheClientCanGoOn) {
  config->channel_window = 64 * 1024;
  const size_t total = 1 << 20;  // 16 windows
  Bytes received;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(2);
    Channel& ch = handler.parked.at(id);
    uint64_t window = config->channel_window, sent = 0;
    Bytes chunk(8192, 'q');
    std::array<uint8_t, 5000> buf;
    while (received.size() < total) {
      while (sent < total && window >= chunk.size()) {
        link->send(channel_data(id, chunk));
        window -= chunk.size();
        sent += chunk.size();
      }
      while (received.size() < sent) {
        auto n = co_await ch.read(buf);
        CO_ASSERT(n.ok() && *n > 0);
        received.insert(received.end(), buf.begin(), buf.begin() + *n);
      }
      // Everything sent was read: the window must come back.
      while (sent < total && window < chunk.size()) {
        Bytes m = co_await link->recv();
        wire::Reader r(m);
        CO_ASSERT(r.u8() == 93 && r.u32() == 2u);
        window += r.u32().value_or(0);
      }
    }
    // The adjusts must never leave the count above the configured 64 KiB.
    EXPECT_LE(window, config->channel_window);
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok()) << (result ? fmt::format("{:#}", result->error()) : "");
  EXPECT_EQ(received.size(), total);
}

// Besides "abc", the channel receives extended data, an exec request and the end of file; the
// empty marker list shows all were processed before reading. read must give only "abc", and a
// second read zero bytes at end of file.
TEST_F(ConnectionTest, ReadGivesTheDataAloneAndEndsAtEndOfFile) {
  std::string first, second;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(4);
    wire::Writer extended;
    extended.u8(95).u32(id).u32(1).string("on stderr");
    link->send(extended.bytes());
    link->send(exec_request(id, "cmd", false));
    link->send(channel_data(id, wire::as_bytes("abc")));
    link->send(channel_eof(id));
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());
    Channel& ch = handler.parked.at(id);
    std::array<uint8_t, 64> buf;
    auto n = co_await ch.read(buf);
    CO_ASSERT(n.ok());
    first.assign(reinterpret_cast<const char*>(buf.data()), *n);
    n = co_await ch.read(buf);
    CO_ASSERT(n.ok());
    second.assign(reinterpret_cast<const char*>(buf.data()), *n);
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(second, "");
}

// What a client can pile onto a channel that nobody reads: each shape fills
// the queue's 100 entries.
struct OverflowCase {
  const char* what;
  std::function<Bytes(uint32_t id, int i)> message;
};

class QueueOverflow : public ConnectionTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(QueueOverflow, ClosesTheChannelAndTheConnectionGoesOn) {
  // 130 messages against a limit of 100 overflow the queue; the close (type 97 for client channel
  // 4) arriving before the marker's refusal 82 shows the server closed the channel and kept
  // reading the link.
  config->channel_queue_limit = 100;
  std::optional<ChannelMessage::Kind> seen;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(4);
    for (int i = 0; i < 130; ++i) link->send(GetParam().message(id, i));
    // The reader does not stop: the channel is closed and the next message
    // is answered.
    link->send(global_request("marker@test", true));
    Bytes close = co_await link->recv();
    EXPECT_EQ(close, (Bytes{97, 0, 0, 0, 4}));
    auto answer = co_await link->recv_within(5s);
    EXPECT_TRUE(answer && *answer == Bytes{82});
    // What was queued is dropped: the owner finds the channel gone.
    seen = (co_await handler.parked.at(id).next_message()).kind;
    EXPECT_TRUE(handler.parked.at(id).ended());
    // The channel takes no session request until the client's close; then
    // a new channel works as usual.
    link->send(exec_request(id, "late"));
    link->send(channel_close(id));
    // The open after the close gets server number 1, so the last handler call must be "exec 1
    // cat"; the count below shows the late exec to the closed channel never reached the handler.
    uint32_t next = co_await open(5);
    link->send(exec_request(next, "cat"));
    Bytes success = co_await link->recv();
    EXPECT_EQ(success, (Bytes{99, 0, 0, 0, 5}));
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(seen, ChannelMessage::Kind::Gone);
  // At least the two session opens and the last exec.
  ASSERT_GE(handler.calls.size(), 3u);
  EXPECT_EQ(std::count(handler.calls.begin(), handler.calls.end(), "exec 0 late"), 0);
  EXPECT_EQ(handler.calls.back(), "exec 1 cat");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QueueOverflow,
    ::testing::Values(OverflowCase{"requests of an unknown name",
                                   [](uint32_t id, int) { return channel_request(id, "no-such", false); }},
                      OverflowCase{"refused subsystems",
                                   [](uint32_t id, int) {
                                     return channel_request(id, "subsystem", false, wire::Writer().string("x").bytes());
                                   }},
                      OverflowCase{"data and extended data by turns",
                                   [](uint32_t id, int i) {
                                     // Even turns send one byte of data, odd turns one byte of
                                     // extended data with code 1.
                                     if (i % 2 == 0) return channel_data(id, wire::as_bytes("d"));
                                     wire::Writer w;
                                     w.u8(95).u32(id).u32(1).string("e");
                                     return std::move(w).take();
                                   }}),
    [](const auto& info) {
      std::string n;
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(ConnectionTest, RequestsThatNeedNoOwnerNeverFillTheQueue) {
  // OpenSSH sends each SetEnv variable as its own "env" request.
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(6);
    // Neither env nor pty-req is queued (see the default-answer table), so after 151 of them the
    // first thing the owner finds must still be the exec.
    for (int i = 0; i < 150; ++i) link->send(channel_request(id, "env", false));
    link->send(channel_request(id, "pty-req", false));
    link->send(exec_request(id, "true"));
    Bytes success = co_await link->recv();
    EXPECT_EQ(success, (Bytes{99, 0, 0, 0, 6}));
    auto m = co_await handler.parked.at(id).next_message();
    EXPECT_EQ(m.request, "exec");
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
}

// A 65,536-byte window in 8-byte packets makes 8192 data messages against a queue limit of 100, so
// they fit only if small packets join in the queue; the missing close and the size check under the
// mutex show they did.
TEST_F(ConnectionTest, SmallDataPacketsJoinAndAFullWindowFitsTheQueue) {
  config->channel_window = 64 * 1024;
  config->channel_queue_limit = 100;
  Bytes sent, received;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(7);
    // 8,192 packets of 8 bytes: the whole window, unread.
    for (uint32_t i = 0; i < config->channel_window / 8; ++i) {
      Bytes chunk(8);
      // The cast keeps the low byte of i*8+k, a running pattern that shows loss or reordering in
      // the final comparison.
      for (size_t k = 0; k < 8; ++k) chunk[k] = static_cast<uint8_t>(i * 8 + k);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      link->send(channel_data(id, chunk));
    }
    link->send(channel_eof(id));
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());  // no close
    Channel& ch = handler.parked.at(id);
    {
      std::lock_guard lock(ch.state()->mutex);
      EXPECT_LE(ch.state()->queue.size(), 100u);
    }
    std::array<uint8_t, 4096> buf;
    // Reads until a zero-byte read, which the end of file sent after the data produces.
    for (;;) {
      auto n = co_await ch.read(buf);
      CO_ASSERT(n.ok());
      if (*n == 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + *n);
    }
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace tovira::ssh::testing
