// Two endpoints in one process on loopback: a dialler and an acceptor whose
// handler the test chooses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "p2p/address_book.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/test_hooks.hpp"

namespace tovira::p2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port at each bind, so every endpoint in a test gets its own
// port on 127.0.0.1.
const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);
// The IPv6 counterpart of kLoopback, used only by the test that first checks that ::1 can be
// bound.
const udp::endpoint kLoopback6(asio::ip::make_address("::1"), 0);

// Runs `body` on a fresh io_context; fails the test if it does not finish in
// time, then lets the endpoints' clean-up run to the end.
void run(std::function<awaitable<void>(asio::io_context&)> body, std::chrono::seconds limit = 20s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  // body(io) is called here to create the coroutine. The completion handler records that the body
  // finished and any exception it threw; it can only run inside io.run_for, while these locals
  // still exist.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  // run_for returns at the time limit, or earlier once no work is left.
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test body did not finish in time";
  // restart clears the stopped state that a run which ran out of work leaves behind, so the second
  // run can process the endpoints' clean-up handlers.
  io.restart();
  io.run_for(5s);
  // stopped() is true only if the second run ended because no work remained: every timer, socket
  // and coroutine left by the dropped endpoints finished within 5 s.
  EXPECT_TRUE(io.stopped()) << "work was left behind after the endpoints were dropped";
  // The exception is rethrown last, so a failing body still gets both checks above reported.
  if (failure) std::rethrow_exception(failure);
}

// Turns a failed bind into an exception carrying the error's alternate text. Thrown inside a test
// body, it reaches run as the body's failure and is rethrown there.
std::shared_ptr<Endpoint> bind_or_die(asio::io_context& io, BindOptions opts) {
  auto ep = Endpoint::bind(io.get_executor(), std::move(opts));
  if (!ep.ok()) throw std::runtime_error(ep.error().alternate());
  return *ep;
}

// An acceptor serving `alpns`, calling `handler` for every connection.
std::shared_ptr<Endpoint> acceptor(asio::io_context& io, std::vector<std::string> alpns,
                                   std::function<awaitable<void>(Connection)> handler,
                                   udp::endpoint listen = kLoopback) {
  BindOptions opts;
  opts.listen = listen;
  opts.alpns = std::move(alpns);
  opts.record_peer_close = true;
  opts.peers_table = "";
  // Each accepted connection gets its handler spawned detached on io, so accepting never waits for
  // a handler. The handler is copied into the callback, but io is captured by reference and must
  // outlive the endpoint.
  opts.on_accept = [&io, handler](Connection c) { asio::co_spawn(io, handler(std::move(c)), asio::detached); };
  return bind_or_die(io, std::move(opts));
}

// Binds with no ALPNs and no on_accept. table becomes peers_table, which the peer-table test fills
// with an id@address entry.
std::shared_ptr<Endpoint> dialler(asio::io_context& io, std::string table = "", udp::endpoint listen = kLoopback) {
  BindOptions opts;
  opts.listen = listen;
  opts.peers_table = std::move(table);
  return bind_or_die(io, std::move(opts));
}

// Only the first local address is used; at(0) throws std::out_of_range if the endpoint reports
// none.
std::vector<AddressHint> hints_of(const Endpoint& ep) { return {IpSocketHint{ep.local_addresses().at(0)}}; }

// Byte i is the low 8 bits of i*131 + (i>>12): i = 1 gives 131, and i = 2 gives 262 mod 256 = 6.
// The first term repeats every 256 bytes, and the i>>12 term adds 1 every 4096 bytes. So i = 4096
// gives 1 where i = 0 gives 0, and a block delivered at the wrong 4096-byte offset shows up.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 12));
  return v;
}

// Collects data until a read reports 0 bytes, the end of the stream. The first failing read's
// error is returned, and the bytes read so far are dropped.
awaitable<Result<std::vector<uint8_t>>> read_to_end(Stream& s) {
  std::vector<uint8_t> all, buf(16384);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
}

TEST(Endpoint, StreamsBothWaysAndClosesWithCodeAndReason) {
  run([](asio::io_context& io) -> awaitable<void> {
    std::optional<PeerClose> seen;
    size_t echoed = 0;
    // The handler reads the whole upload before it answers, so the client must end its sending
    // side before any reply can start.
    auto server = acceptor(io, {"tovira-ssh/0"}, [&](Connection c) -> awaitable<void> {
      auto s = co_await c.accept_bi();
      if (!s.ok()) co_return;
      auto data = co_await read_to_end(*s);
      if (!data.ok()) co_return;
      echoed = data->size();
      // Answer with the bytes reversed, so each direction is checked.
      std::reverse(data->begin(), data->end());
      (void)co_await s->write_all(*data);
      (void)co_await s->finish();
      // Waits for the client's close; after that, peer_close() holds the code and reason the
      // client sent.
      co_await c.wait_closed();
      seen = c.peer_close();
    });
    auto client = dialler(io);
    auto hints = hints_of(*server);
    auto conn = co_await client->connect(server->id(), std::move(hints), "tovira-ssh/0", 5000ms);
    EXPECT_TRUE(conn.ok()) << conn.error().alternate();
    if (!conn.ok()) co_return;
    EXPECT_EQ(conn->remote_id(), server->id());
    EXPECT_EQ(conn->alpn(), "tovira-ssh/0");
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    // 3 << 20 is 3,145,728 bytes.
    auto sent = pattern(3 << 20);  // larger than the send buffer and the receive windows
    auto w = co_await s->write_all(sent);
    EXPECT_TRUE(w.ok());
    // finish ends the client's sending side. Without it, the handler's read_to_end never sees the
    // end and never replies.
    EXPECT_TRUE((co_await s->finish()).ok());
    auto back = co_await read_to_end(*s);
    EXPECT_TRUE(back.ok()) << back.error().alternate();
    // The expected reply is the upload reversed, matching what the handler sends back.
    std::reverse(sent.begin(), sent.end());
    EXPECT_TRUE(back.ok() && *back == sent);
    // Code 0 and reason "done" are what the handler's peer_close() must report.
    conn->close(0, "done");
    asio::steady_timer t(io);
    // The close reaches the acceptor asynchronously, so this polls up to 200 times at 10 ms (about
    // 2 s). The loop ends early once seen is set.
    for (int i = 0; i < 200 && !seen; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // echoed is set by the handler, so it is checked only after the close was seen or the wait ran
    // out.
    EXPECT_EQ(echoed, size_t(3) << 20);
    EXPECT_TRUE(seen.has_value()) << "the acceptor never saw the close";
    if (seen) {
      EXPECT_TRUE(seen->application);
      EXPECT_EQ(seen->code, 0u);
      EXPECT_EQ(seen->reason, "done");
    }
  });
}

// The byte at offset i of a test stream tagged `tag`.
uint8_t byte_at(uint64_t i, uint8_t tag) { return uint8_t(i * 131 + (i >> 12) + tag); }

// Sends `total` bytes in writes of mixed sizes, then ends the stream.
awaitable<std::string> send_mixed(Stream s, size_t total, uint8_t tag) {
  // One pass of these sizes writes 1,879,481 bytes. For kUp = 6,291,456 that is three full passes
  // (5,638,443 bytes), then writes of 1, 7, 1500, 32768 and 196613 bytes. That leaves 422,124
  // bytes, so the (1<<20)+3 entry is clipped to 422,124 by the min with total - off.
  static constexpr size_t kSizes[] = {1, 7, 1500, 32768, 3 * 65536 + 5, (1 << 20) + 3, 13, 600000};
  std::vector<uint8_t> buf;
  for (size_t off = 0, k = 0; off < total; ++k) {
    size_t n = std::min(kSizes[k % std::size(kSizes)], total - off);
    buf.resize(n);
    // Each byte comes from its absolute offset in the stream, so the receiver can check it however
    // the writes were split.
    for (size_t i = 0; i < n; ++i) buf[i] = byte_at(off + i, tag);
    auto w = co_await s.write_all(buf);
    if (!w.ok()) co_return "write: " + w.error().alternate();
    off += n;
  }
  auto f = co_await s.finish();
  // Returns an empty string on success. A failure carries the step that failed, and the test
  // compares the result against "".
  co_return f.ok() ? "" : "finish: " + f.error().alternate();
}

// Reads with buffers of mixed sizes up to the end, checking every byte and
// that the end is reported again on the next read.
awaitable<std::string> receive_mixed(Stream s, size_t total, uint8_t tag) {
  // These read sizes differ from the writer's sizes, so read boundaries fall both inside writes
  // and across them.
  static constexpr size_t kSizes[] = {1, 100, 4096, 32768, 70000, 1 << 20, 3};
  std::vector<uint8_t> buf;
  uint64_t off = 0;
  for (size_t k = 0;; ++k) {
    buf.resize(kSizes[k % std::size(kSizes)]);
    auto n = co_await s.read(buf);
    if (!n.ok()) co_return fmt::format("read at {}: {}", off, n.error().alternate());
    // A 0-byte read is the end of the stream. Any other count is checked byte by byte against the
    // offset where it lands.
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != byte_at(off + i, tag)) co_return fmt::format("wrong byte at {}", off + i);
    off += *n;
  }
  // Catches a stream that ends early, or one that delivers extra bytes that all matched.
  if (off != total) co_return fmt::format("ended after {} of {} bytes", off, total);
  buf.resize(10);
  auto again = co_await s.read(buf);
  if (!again.ok() || *again != 0) co_return "a read after the end did not report the end again";
  co_return "";
}

// Several runtime threads; each side's reader and writer of one stream on
// strands of their own, apart from the connection's home, so that every
// operation runs as a task on the home.
struct ThreadedStreams {
  // The two directions differ in length, so a stream whose directions were swapped fails the
  // length check.
  static constexpr size_t kUp = size_t(6) << 20, kDown = (size_t(5) << 20) + 11;
  // Four worker threads run both endpoints and every stream task.
  asio::thread_pool pool{4};
  // Each promise receives exactly one value: the result of the coroutine spawned for it, or
  // "exception".
  std::promise<std::string> server_result, server_read, server_write;
  std::promise<std::string> client_result, client_read, client_write;
  std::promise<Connection> client_conn;

  // Each call makes a new strand, so every task is serialised on its own and may run on any pool
  // thread. out is captured by reference, so this struct must outlive every coroutine spawned
  // through it.
  void spawn(awaitable<std::string> op, std::promise<std::string>& out) {
    asio::co_spawn(asio::make_strand(pool), std::move(op),
                   [&out](std::exception_ptr e, std::string r) { out.set_value(e ? "exception" : r); });
  }
  // Hands the stream to a reader and a writer on their own strands, then holds the connection
  // until it closes. Its result is therefore ready only after the test closes the client's
  // connection.
  static awaitable<std::string> serve(ThreadedStreams* t, Connection c) {
    auto s = co_await c.accept_bi();
    if (!s.ok()) co_return "accept: " + s.error().alternate();
    t->spawn(receive_mixed(*s, kUp, 1), t->server_read);
    t->spawn(send_mixed(*s, kDown, 2), t->server_write);
    co_await c.wait_closed();
    co_return "";
  }
  // The Connection is passed to client_conn only after both stream tasks are spawned, so the test
  // can close it once they report.
  static awaitable<std::string> dial(ThreadedStreams* t, std::shared_ptr<Endpoint> client,
                                     std::shared_ptr<Endpoint> server) {
    auto hints = hints_of(*server);
    auto conn = co_await client->connect(server->id(), std::move(hints), "tovira-ssh/0", 5000ms);
    if (!conn.ok()) co_return "connect: " + conn.error().alternate();
    auto s = co_await conn->open_bi();
    if (!s.ok()) co_return "open: " + s.error().alternate();
    t->spawn(send_mixed(*s, kUp, 1), t->client_write);
    t->spawn(receive_mixed(*s, kDown, 2), t->client_read);
    t->client_conn.set_value(*conn);
    co_return "";
  }
  // A future can be taken from a promise only once, so get must be called at most once per
  // promise. The 40 s wait keeps a stuck task from blocking the test forever.
  static std::string get(std::promise<std::string>& p) {
    auto f = p.get_future();
    if (f.wait_for(40s) != std::future_status::ready) return "did not finish in time";
    return f.get();
  }
};

TEST(Endpoint, StreamKeepsOrderWithReadersAndWritersOnOtherThreads) {
  ThreadedStreams t;
  BindOptions sopts;
  sopts.listen = kLoopback;
  sopts.alpns = {"tovira-ssh/0"};
  sopts.peers_table = "";
  sopts.on_accept = [&t](Connection c) { t.spawn(ThreadedStreams::serve(&t, std::move(c)), t.server_result); };
  // Both endpoints run on the pool's executor rather than on an io_context, so their work is
  // spread over the four threads.
  auto server = Endpoint::bind(t.pool.get_executor(), std::move(sopts));
  ASSERT_TRUE(server.ok());
  BindOptions copts;
  copts.listen = kLoopback;
  copts.peers_table = "";
  auto client = Endpoint::bind(t.pool.get_executor(), std::move(copts));
  ASSERT_TRUE(client.ok());
  t.spawn(ThreadedStreams::dial(&t, *client, *server), t.client_result);

  // All four stream results are awaited before the close, so closing cannot cut a stream short.
  EXPECT_EQ(t.get(t.client_result), "");
  EXPECT_EQ(t.get(t.client_write), "");
  EXPECT_EQ(t.get(t.server_read), "");
  EXPECT_EQ(t.get(t.server_write), "");
  EXPECT_EQ(t.get(t.client_read), "");
  auto conn = t.client_conn.get_future();
  // Closing the client's connection lets serve's wait_closed return, which sets server_result.
  if (conn.wait_for(1s) == std::future_status::ready) conn.get().close(0, "done");
  EXPECT_EQ(t.get(t.server_result), "");
  (*client)->shutdown();
  (*server)->shutdown();
  // Both endpoints are shut down before join, which blocks until the pool's threads finish.
  t.pool.join();
}

// How a dial goes wrong, and the error the dialler must report.
struct DialCase {
  std::string name;
  // Selects what the test spoils before dialling.
  enum Kind { Impostor, UnknownId, RelayOnly, Unreachable, UnservedAlpn } kind;
  // The alternate() text the dial's error must have.
  std::string error;
};

class DialFailure : public testing::TestWithParam<DialCase> {};

TEST_P(DialFailure, ReportsAClearError) {
  const auto c = GetParam();
  run([c](asio::io_context& io) -> awaitable<void> {
    bool served = false;
    // served records whether any connection reached the handler; a refused dial must not reach it.
    auto server = acceptor(io, {"tovira-ssh/0"}, [&](Connection) -> awaitable<void> {
      served = true;
      co_return;
    });
    auto client = dialler(io);
    EndpointId target = server->id();
    std::vector<AddressHint> hints = hints_of(*server);
    std::string alpn = "tovira-ssh/0";
    auto limit = 5000ms;
    switch (c.kind) {
      case DialCase::Impostor: {
        // The address answers, but with another key than the id dialled.
        target = SecretKey::generate()->public_id().value();
        break;
      }
      case DialCase::UnknownId:
        // A fresh id with no hints, so nothing given or remembered yields an address for it.
        target = SecretKey::generate()->public_id().value();
        hints.clear();
        break;
      case DialCase::RelayOnly:
        // Only hints that carry no IP address. The expected text says relay servers and custom
        // transports are not supported.
        hints = {RelayServerHint{"https://relay.example/"}, CustomTransportHint{7, {1, 2}}};
        break;
      case DialCase::Unreachable: {
        // A loopback port that nothing listens on.
        asio::ip::udp::socket probe(io, kLoopback);
        // The probe's bound port is taken and its socket closed, leaving a port that nothing
        // answers.
        hints = {IpSocketHint{probe.local_endpoint()}};
        probe.close();
        // The limit is cut to 300 ms to keep the timeout case short. The checks below expect the
        // dial to take at least that long and less than 1.5 s.
        limit = 300ms;
        break;
      }
      case DialCase::UnservedAlpn:
        // The acceptor serves only tovira-ssh/0.
        alpn = "tovira/0";
        break;
    }
    // Timing the dial tells a refusal, which must come back within 2 s, apart from the timeout
    // case.
    auto start = std::chrono::steady_clock::now();
    auto conn = co_await client->connect(target, hints, alpn, limit);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(conn.ok());
    if (conn.ok()) co_return;
    EXPECT_EQ(conn.error().alternate(), c.error);
    EXPECT_FALSE(served) << "the acceptor handed over a refused connection";
    if (c.kind == DialCase::Unreachable) {
      EXPECT_EQ(conn.error().code(), std::make_error_code(std::errc::timed_out));
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 1500ms);
    } else {
      EXPECT_LT(took, 2000ms) << "a refusal should not wait for the time limit";
    }
  });
}

// The name lambda labels each instance with its case name, such as impostor.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialFailure,
    testing::Values(DialCase{"impostor", DialCase::Impostor, "the peer's key is not the endpoint id dialled"},
                    DialCase{"unknown_id", DialCase::UnknownId, "no known address for this endpoint id"},
                    DialCase{"relay_and_custom_hints_only", DialCase::RelayOnly,
                             "no direct address for this endpoint id (relay servers and custom transports are not "
                             "supported)"},
                    DialCase{"unreachable", DialCase::Unreachable, "timed out"},
                    DialCase{"unserved_alpn", DialCase::UnservedAlpn, "the peer does not serve tovira/0"}),
    [](const auto& info) { return info.param.name; });

TEST(Endpoint, PeerResetMidStreamFailsTheRead) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto server = acceptor(io, {"tovira-ssh/0"}, [&](Connection c) -> awaitable<void> {
      auto s = co_await c.accept_bi();
      if (!s.ok()) co_return;
      // The handler reads once, up to 1000 bytes, so it may stop before the whole upload has
      // arrived. It then sends 5000 bytes and resets with code 7 without calling finish.
      std::vector<uint8_t> buf(1000);
      (void)co_await s->read(buf);
      const auto payload = pattern(5000);
      (void)co_await s->write_all(payload);
      s->reset(7);
      co_await c.wait_closed();
    });
    auto client = dialler(io);
    auto hints = hints_of(*server);
    auto conn = co_await client->connect(server->id(), std::move(hints), "tovira-ssh/0", 5000ms);
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) co_return;
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    const auto payload = pattern(1000);
    EXPECT_TRUE((co_await s->write_all(payload)).ok());
    // The read fails even though bytes arrived before the reset; read_to_end returns only the
    // error.
    auto r = co_await read_to_end(*s);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().alternate(), "the peer reset the stream (code 7)");
    }
    // The peer also stopped reading: writing fails rather than waits.
    Status w;
    const auto block = pattern(1 << 20);
    // Up to 100 writes of 1 MiB each. The loop starts only if a default-constructed Status reports
    // ok, and it stops at the first failure. A write that blocked instead of failing would leave
    // run's done check false.
    for (int i = 0; i < 100 && w.ok(); ++i) w = co_await s->write_all(block);
    EXPECT_FALSE(w.ok());
    if (!w.ok()) {
      EXPECT_EQ(w.error().alternate(), "the peer reset the stream (code 7)");
    }
  });
}

TEST(Endpoint, DroppedConnectionIsClosedForThePeer) {
  run([](asio::io_context& io) -> awaitable<void> {
    bool ended = false;
    std::string read_error;
    auto server = acceptor(io, {"tovira/0"}, [&](Connection c) -> awaitable<void> {
      auto s = co_await c.accept_bi();
      if (!s.ok()) co_return;
      auto r = co_await read_to_end(*s);
      // Only a failing read sets read_error, so an empty string means read_to_end saw a normal
      // end.
      if (!r.ok()) read_error = r.error().alternate();
      co_await c.wait_closed();
      ended = true;
    });
    auto client = dialler(io);
    {
      auto hints = hints_of(*server);
      auto conn = co_await client->connect(server->id(), std::move(hints), "tovira/0", 5000ms);
      EXPECT_TRUE(conn.ok());
      if (!conn.ok()) co_return;
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      const auto payload = pattern(100);
      EXPECT_TRUE((co_await s->write_all(payload)).ok());
      // Both handles go out of scope here without close().
    }
    // Polls for about 2 s; ended is set only after both the handler's read and its wait_closed
    // return.
    asio::steady_timer t(io);
    for (int i = 0; i < 200 && !ended; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(ended) << "the acceptor still holds the connection";
    // Dropping the handles without close() must reach the peer as a connection close with code 0
    // and an empty reason.
    EXPECT_EQ(read_error, "the peer closed the connection (code 0: )");
  });
}

TEST(Endpoint, FindsPeersInTheTableAndRemembersHints) {
  run([](asio::io_context& io) -> awaitable<void> {
    // Holds each connection until it closes.
    auto serve = [](Connection c) -> awaitable<void> { co_await c.wait_closed(); };
    auto a = acceptor(io, {"tovira/0"}, serve);
    auto b = acceptor(io, {"tovira/0"}, serve);
    // The dialler's table lists a at its first local address, in the id@ip:port form that
    // parse_peer_table reads. b is not in the table.
    auto client = dialler(io, fmt::format("{}@{}", a->id(), format_socket_address(a->local_addresses().at(0))));
    const std::vector<AddressHint> none;
    // With no hints, a can be found only through the table.
    auto via_table = co_await client->connect(a->id(), none, "tovira/0", 5000ms);
    EXPECT_TRUE(via_table.ok()) << via_table.error().alternate();
    auto hints = hints_of(*b);
    auto first = co_await client->connect(b->id(), std::move(hints), "tovira/0", 5000ms);
    EXPECT_TRUE(first.ok()) << first.error().alternate();
    // Again no hints. b is not in the table, so this succeeds only if the first dial to b
    // remembered its address.
    auto again = co_await client->connect(b->id(), none, "tovira/0", 5000ms);
    EXPECT_TRUE(again.ok()) << again.error().alternate();
    // Only the connections that succeeded are closed.
    for (auto* c : {&via_table, &first, &again})
      if (c->ok()) (*c)->close(0, "done");
  });
}

TEST(Endpoint, DialsOverIpv6Loopback) {
  {
    // A separate context is used for the probe, so the check needs no endpoint. The block closes
    // the probe before run binds ::1.
    asio::io_context probe_io;
    boost::system::error_code ec;
    udp::socket probe(probe_io);
    probe.open(udp::v6(), ec);
    if (!ec) probe.bind(kLoopback6, ec);
    // GTEST_SKIP returns from the test and marks it skipped rather than failed.
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  run([](asio::io_context& io) -> awaitable<void> {
    auto server = acceptor(
        io, {"tovira-ssh/0"},
        [](Connection c) -> awaitable<void> {
          auto s = co_await c.accept_bi();
          if (!s.ok()) co_return;
          const auto payload = pattern(10);
          (void)co_await s->write_all(payload);
          (void)co_await s->finish();
          co_await c.wait_closed();
        },
        kLoopback6);
    // The dialler binds ::1 as well, since an IPv4 socket cannot send to the server's IPv6
    // address.
    auto client = dialler(io, "", kLoopback6);
    auto hints = hints_of(*server);
    auto conn = co_await client->connect(server->id(), std::move(hints), "tovira-ssh/0", 5000ms);
    EXPECT_TRUE(conn.ok()) << conn.error().alternate();
    if (!conn.ok()) co_return;
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    const auto payload = pattern(1);
    EXPECT_TRUE((co_await s->write_all(payload)).ok());
    auto r = co_await read_to_end(*s);
    // The reply must be the 10-byte pattern the handler wrote, ended by its finish.
    EXPECT_TRUE(r.ok() && *r == pattern(10));
    conn->close(0, "done");
  });
}

TEST(Endpoint, AnExceptionInACallbackFailsTheConnectionAlone) {
  run([](asio::io_context& io) -> awaitable<void> {
    // The handler echoes until the stream ends or fails, then waits for the close.
    auto server = acceptor(io, {"tovira-ssh/0"}, [](Connection c) -> awaitable<void> {
      auto s = co_await c.accept_bi();
      if (!s.ok()) co_return;
      std::vector<uint8_t> buf(65536);
      while (true) {
        auto n = co_await s->read(buf);
        if (!n.ok() || *n == 0) break;
        if (!(co_await s->write_all(std::span(buf.data(), *n))).ok()) break;
      }
      co_await c.wait_closed();
    });
    auto client = dialler(io);
    auto hints = hints_of(*server);
    auto conn = co_await client->connect(server->id(), std::move(hints), "tovira-ssh/0", 5000ms);
    EXPECT_TRUE(conn.ok()) << conn.error().alternate();
    if (!conn.ok()) co_return;
    auto s = co_await conn->open_bi();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    // The next callback into either end throws, as a failed allocation there
    // (inserting received stream data, say) would.
    detail::fail_callbacks_for_testing(1);
    // Each round writes 64 KiB and reads back up to 64 KiB of echo. r starts as an ok Result, so
    // the first round runs.
    Status w;
    Result<size_t> r = size_t(0);
    std::vector<uint8_t> buf(65536);
    // Stops at the first failed write or read. The 1000 rounds bound the loop if the failure never
    // surfaces, and the expectation below then fails.
    for (int i = 0; i < 1000 && w.ok() && r.ok(); ++i) {
      auto chunk = pattern(65536);
      w = co_await s->write_all(chunk);
      if (w.ok()) r = co_await s->read(buf);
    }
    // Reset before the new dial, so its callbacks run normally.
    detail::fail_callbacks_for_testing(0);
    EXPECT_FALSE(w.ok() && r.ok()) << "the connection went on after its callback failed";
    // The endpoint and its peer are fine: a new connection works.
    auto again_hints = hints_of(*server);
    auto again = co_await client->connect(server->id(), std::move(again_hints), "tovira-ssh/0", 5000ms);
    EXPECT_TRUE(again.ok()) << again.error().alternate();
    if (again.ok()) again->close(0, "done");
  });
}


// Loopback UDP addresses that nothing listens on.
std::vector<AddressHint> dead_hints(asio::io_context& io, size_t n) {
  // The sockets stay bound until all n ports are chosen. If each closed at once, a later probe
  // could be given an earlier port again.
  std::vector<std::unique_ptr<udp::socket>> probes;
  std::vector<AddressHint> hints;
  for (size_t i = 0; i < n; ++i) {
    probes.push_back(std::make_unique<udp::socket>(io, kLoopback));
    hints.push_back(IpSocketHint{probes.back()->local_endpoint()});
  }
  return hints;  // the probes close here
}

TEST(Endpoint, DeadHintsDoNotPushOutAnAddressThatWorked) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto machine = acceptor(io, {"tovira/0"}, [](Connection c) -> awaitable<void> { co_await c.wait_closed(); });
    auto relay = dialler(io);
    auto hints = hints_of(*machine);
    // This first dial, with the machine's real address, is what the later dials depend on.
    auto first = co_await relay->connect(machine->id(), std::move(hints), "tovira/0", 5000ms);
    EXPECT_TRUE(first.ok()) << first.error().alternate();
    if (first.ok()) first->close(0, "done");
    // What anyone can put in an enrollment token: the machine's id with 8
    // addresses that lead nowhere.
    auto dead = dead_hints(io, 8);
    // The dial must still succeed with only dead hints, so an address known from the first dial is
    // also tried.
    auto token = co_await relay->connect(machine->id(), std::move(dead), "tovira/0", 5000ms);
    EXPECT_TRUE(token.ok()) << token.error().alternate();
    if (token.ok()) token->close(0, "done");
    // A later dial without hints, as a forward makes, still finds the machine.
    std::vector<AddressHint> no_hints;
    // No hints: success here means the eight dead addresses did not displace the working one.
    auto later = co_await relay->connect(machine->id(), std::move(no_hints), "tovira/0", 5000ms);
    EXPECT_TRUE(later.ok()) << later.error().alternate();
    if (later.ok()) later->close(0, "done");
  });
}

TEST(AddressBook, KeepsTheMostRecentlyUsedIdsAndAddresses) {
  auto id = [](uint8_t b) {
    EndpointId e;
    e.bytes.fill(b);
    return e;
  };
  auto at = [](uint16_t port) { return udp::endpoint(asio::ip::make_address("192.0.2.1"), port); };
  // Both limits are 2, as the trace below shows: a third address for one id drops one, and a third
  // id evicts one.
  AddressBook book(2, 2);
  book.remember(id(1), at(1));
  book.remember(id(1), at(2));
  book.remember(id(1), at(3));  // the id's oldest address, 1, goes
  book.remember(id(2), at(1));
  // Remembering a known pair counts as use, moving id 1 ahead of id 2.
  book.remember(id(1), at(2));  // id 1 used again: id 2 is now the older
  book.remember(id(3), at(1));  // the least recently used id, 2, goes
  // id 1 keeps addresses 2 and 3, id 2 was evicted when id 3 arrived, and id 3 has its one
  // address.
  EXPECT_EQ(book.lookup(id(1)), (std::vector<udp::endpoint>{at(2), at(3)}));
  EXPECT_TRUE(book.lookup(id(2)).empty());
  EXPECT_EQ(book.lookup(id(3)), (std::vector<udp::endpoint>{at(1)}));
}
}  // namespace
}  // namespace tovira::p2p
