// Writes on a transport before its first key exchange: they are held back in
// call order, and a transport destroyed while writes wait for room ends them
// with an error. Packets already queued when this side ends the connection
// still reach the peer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>

#include "ssh/transport.hpp"

namespace tovira::ssh {
namespace {

namespace asio = boost::asio;

constexpr size_t kChunk = 256 * 1024;           // the largest payload the transport sends
constexpr size_t kHeldLimit = 4 * 1024 * 1024;  // what it holds before the first key exchange

wire::Bytes data_payload(size_t size) {
  wire::Bytes p(size, 'x');
  p[0] = 94;  // channel data: an upper-layer message, held until keys are in place
  return p;
}

struct WriteResult {
  std::string name;
  Status status;
};

TEST(TransportWrites, WaitForRoomInCallOrderAndEndWhenTheTransportIsDestroyed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto transport = std::make_unique<Transport>(acceptor.accept(), std::make_shared<ServerConfig>());

  // Fill the held room to 100 bytes short of the limit; all of these are held at once.
  std::vector<wire::Bytes> fill(kHeldLimit / kChunk, data_payload(kChunk));
  fill.back().resize(kChunk - 100);
  std::optional<Status> filled;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Status st = ok_status();
        for (const auto& p : fill) {
          st = co_await transport->write_packet(p);
          if (!st.ok()) break;
        }
        filled = std::move(st);
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(filled.has_value());
  ASSERT_TRUE(filled->ok()) << filled->error().alternate();

  // A write that does not fit waits; a later one that would fit must not go ahead of it.
  std::vector<WriteResult> done;
  const wire::Bytes big = data_payload(1000), small = data_payload(10);
  auto write = [&](std::string name, const wire::Bytes& p) {
    asio::co_spawn(
        io,
        [&done, &transport, &p, name]() -> asio::awaitable<void> {
          Transport* t = transport.get();
          Status st = co_await t->write_packet(p);
          done.push_back({name, std::move(st)});
        },
        asio::detached);
  };
  write("big", big);
  write("small", small);
  io.restart();
  io.poll();
  EXPECT_TRUE(done.empty()) << "\"" << done.front().name << "\" finished while \"big\" still waits";

  transport.reset();
  io.restart();
  io.poll();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].name, "big");
  EXPECT_EQ(done[1].name, "small");
  for (const auto& d : done) {
    ASSERT_FALSE(d.status.ok()) << d.name;
    EXPECT_TRUE(is_transport_error(d.status.error(), TransportErrc::local_disconnect))
        << d.name << ": " << d.status.error().alternate();
  }
}

// A write completes once its packet is queued; ending the transport right
// after, by destroying it or by close(), must not drop queued packets, also
// those behind a write still under way.
TEST(TransportWrites, QueuedPacketsReachThePeerAfterALocalEnd) {
  for (bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto transport = std::make_unique<Transport>(acceptor.accept(), std::make_shared<ServerConfig>());
    constexpr uint32_t kPackets = 3;
    std::vector<Status> sent;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // UNIMPLEMENTED is a transport message: it goes out even before a key exchange.
          for (uint32_t i = 1; i <= kPackets; ++i) {
            Status st = co_await transport->send_unimplemented(i);
            sent.push_back(std::move(st));
          }
          if (destroy)
            transport.reset();
          else
            transport->close();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(sent.size(), kPackets);
    for (const auto& st : sent) ASSERT_TRUE(st.ok()) << st.error().alternate();

    // Each: uint32 packet length, padding length, then the message: 3 and the sequence number.
    std::vector<uint8_t> got(1024);
    boost::system::error_code ec;
    size_t n = asio::read(client, asio::buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof);
    std::vector<uint32_t> named;
    for (size_t at = 0; at + 10 <= n;) {
      const uint8_t* p = got.data() + at;
      const uint32_t len = wire::be32(p);
      EXPECT_EQ(p[5], 3);
      named.push_back(wire::be32(p + 6));
      at += 4 + len;
    }
    EXPECT_EQ(named, (std::vector<uint32_t>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace tovira::ssh
