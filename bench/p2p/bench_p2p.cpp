// Bulk throughput over loopback, QUIC endpoint against a plain TCP loopback
// copy measured in the same run, and connection set-up times. Each side runs
// THREADS event loops (an io_context and a thread each, 1 by default), as the
// relay does: `bench_p2p THREADS [CONNECTIONS]` dials CONNECTIONS connections
// at once (1 by default), each from a loop of its own in turn, each moving
// its share of the bytes on one stream. A dialled connection lives on the
// loop that dialled it; the accepting side serves every connection on the
// endpoint's one strand, as the stand-in machine does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "p2p/endpoint.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace tovira;
using Clock = std::chrono::steady_clock;

namespace {

// 512 MiB moved in all, split over the connections and written in 32 KiB chunks. Set-up time is
// averaged over 50 connections.
constexpr size_t kBytes = size_t(512) << 20;
constexpr size_t kChunk = 32768;
constexpr int kConnects = 50;

// THREADS loops, each an io_context run by a thread of its own.
struct Loops {
  // Each io_context gets a work guard, so its thread's run does not return while it sits idle
  // between tests.
  explicit Loops(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(loops.back()->get_executor());
    }
    for (auto& l : loops) threads.emplace_back([io = l.get()] { io->run(); });
  }
  // Dropping the guards lets each run return once its pending work is done. The threads are joined
  // before the io_contexts, which are declared first, are destroyed.
  ~Loops() {
    work.clear();
    for (auto& t : threads) t.join();
  }
  // The index is taken modulo the loop count, so index i lands on loop i mod THREADS.
  asio::io_context& at(size_t i) { return *loops[i % loops.size()]; }
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

// User plus system CPU of the whole process. Both endpoints live in this process, so the figure
// covers both ends.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Example: 512 MiB in 1 s is 536870912 × 8 / 1e9 ≈ 4.29 Gbit/s.
double gbit(size_t bytes, Clock::duration d) {
  return double(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}

std::vector<p2p::AddressHint> hints_for(asio::ip::udp::endpoint addr) {
  std::vector<p2p::AddressHint> h;
  h.push_back(p2p::IpSocketHint{addr});
  return h;
}

// Counts the bytes on the connection's first bidirectional stream until the sender finishes. It
// answers with the count as 8 bytes in host order, then waits until the sender closes the
// connection.
awaitable<void> sink_stream(p2p::Connection c) {
  auto s = co_await c.accept_bi();
  if (!s.ok()) co_return;
  std::vector<uint8_t> buf(kChunk);
  size_t total = 0;
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  std::array<uint8_t, 8> ack{};
  std::memcpy(ack.data(), &total, 8);
  (void)co_await s->write_all(ack);
  (void)co_await s->finish();
  co_await c.wait_closed();
}

// One connection's transfer: `bytes` on one stream, from the first write to
// the receiver's count. Returns when it started and ended.
awaitable<std::pair<Clock::time_point, Clock::time_point>> quic_send(std::shared_ptr<p2p::Endpoint> client,
                                                                     p2p::EndpointId id, asio::ip::udp::endpoint addr,
                                                                     size_t bytes) {
  auto hints = hints_for(addr);
  // The ALPN matches the one the server binds with. Failures throw, and the future from co_spawn
  // rethrows them in main.
  auto conn = co_await client->connect(id, std::move(hints), "bench/0", std::chrono::seconds(5));
  if (!conn.ok()) throw std::runtime_error(conn.error().alternate());
  auto s = co_await conn->open_bi();
  if (!s.ok()) throw std::runtime_error(s.error().alternate());
  std::vector<uint8_t> buf(kChunk, 0x5a);
  // The clock starts after connecting and opening the stream, so set-up is not part of the
  // transfer time.
  auto start = Clock::now();
  // bytes is a multiple of kChunk, so the whole chunks add up to it exactly.
  for (size_t sent = 0; sent < bytes; sent += kChunk)
    if (!(co_await s->write_all(buf)).ok()) throw std::runtime_error("write failed");
  (void)co_await s->finish();
  std::array<uint8_t, 8> ack{};
  auto n = co_await s->read(ack);
  auto end = Clock::now();
  size_t total = 0;
  if (n.ok() && *n == 8) std::memcpy(&total, ack.data(), 8);
  // The receiver's count confirms that every byte arrived before the end time is kept.
  if (total != bytes) throw std::runtime_error("the receiver counted a different number of bytes");
  conn->close(0, "done");
  co_return std::pair{start, end};
}

awaitable<Clock::duration> quic_connects(std::shared_ptr<p2p::Endpoint> client, p2p::EndpointId id,
                                         asio::ip::udp::endpoint addr) {
  // Connections are made one after another and closed at once, and the result is the mean time per
  // connection.
  auto start = Clock::now();
  for (int i = 0; i < kConnects; ++i) {
    auto hints = hints_for(addr);
    auto conn = co_await client->connect(id, std::move(hints), "bench/0", std::chrono::seconds(5));
    if (!conn.ok()) throw std::runtime_error(conn.error().alternate());
    conn->close(0, "done");
  }
  co_return (Clock::now() - start) / kConnects;
}

// Serves one connection at a time, reading until end of file or an error.
awaitable<void> tcp_sink(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto sock = co_await acc.async_accept(use_awaitable);
    std::vector<uint8_t> buf(kChunk);
    size_t total = 0;
    boost::system::error_code ec;
    for (;;) {
      size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      total += n;
    }
    // The sockets from tcp_connects close without sending anything, so they get no answer.
    if (total == 0) continue;  // a set-up probe
    std::array<uint8_t, 8> ack{};
    std::memcpy(ack.data(), &total, 8);
    co_await asio::async_write(sock, asio::buffer(ack), asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<Clock::duration> tcp_send(asio::ip::tcp::endpoint to) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect(to, use_awaitable);
  std::vector<uint8_t> buf(kChunk, 0x5a);
  auto start = Clock::now();
  for (size_t sent = 0; sent < kBytes; sent += kChunk) co_await asio::async_write(sock, asio::buffer(buf), use_awaitable);
  // Shutting down the sending side gives the sink its end of file. The 8-byte answer marks the end
  // of the transfer.
  sock.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::array<uint8_t, 8> ack{};
  co_await asio::async_read(sock, asio::buffer(ack), use_awaitable);
  co_return Clock::now() - start;
}

awaitable<Clock::duration> tcp_connects(asio::ip::tcp::endpoint to) {
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  for (int i = 0; i < kConnects; ++i) {
    asio::ip::tcp::socket sock(ex);
    co_await sock.async_connect(to, use_awaitable);
  }
  co_return (Clock::now() - start) / kConnects;
}

}  // namespace

int main(int argc, char** argv) {
  // Both arguments are at least 1.
  size_t threads = argc > 1 ? size_t(std::max(1, std::atoi(argv[1]))) : 1;
  size_t conns = argc > 2 ? size_t(std::max(1, std::atoi(argv[2]))) : 1;
  Loops server(threads), client(threads);
  p2p::BindOptions sopts;
  sopts.listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  sopts.alpns = {"bench/0"};
  sopts.peers_table = "";
  // Each accepted connection's sink runs on that connection's own executor.
  sopts.on_accept = [](p2p::Connection c) {
    auto home = c.executor();
    asio::co_spawn(home, sink_stream(std::move(c)), asio::detached);
  };
  auto sep = p2p::Endpoint::bind(server.at(0).get_executor(), std::move(sopts)).value();
  p2p::BindOptions copts;
  copts.peers_table = "";
  auto cep = p2p::Endpoint::bind(client.at(0).get_executor(), std::move(copts)).value();
  auto addr = sep->local_addresses().at(0);

  asio::ip::tcp::acceptor acc(server.at(0), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server.at(0), tcp_sink(acc), asio::detached);
  auto tcp_to = acc.local_endpoint();

  // Each connection's share is rounded down to whole chunks. With 3 connections, 536870912 / 3 =
  // 178956970, which rounds down to 5461 chunks: 178946048 bytes each, 536838144 in all.
  const size_t share = (kBytes / conns) / kChunk * kChunk;
  double cpu0 = cpu_seconds();
  std::vector<std::future<std::pair<Clock::time_point, Clock::time_point>>> sends;
  for (size_t i = 0; i < conns; ++i)
    sends.push_back(asio::co_spawn(client.at(i), quic_send(cep, sep->id(), addr, share), asio::use_future));
  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  // The QUIC time spans from the earliest start to the latest end over all connections.
  for (auto& f : sends) {
    auto [start, end] = f.get();
    first = std::min(first, start);
    last = std::max(last, end);
  }
  // This CPU time covers the QUIC transfers, including connecting.
  double quic_cpu = cpu_seconds() - cpu0;
  auto quic = last - first;
  // The TCP transfer and both set-up loops run after the QUIC transfers, one at a time, each on
  // client loop 0.
  auto tcp = asio::co_spawn(client.at(0), tcp_send(tcp_to), asio::use_future).get();
  auto qc = asio::co_spawn(client.at(0), quic_connects(cep, sep->id(), addr), asio::use_future).get();
  auto tc = asio::co_spawn(client.at(0), tcp_connects(tcp_to), asio::use_future).get();

  const size_t moved = share * conns;
  double q = gbit(moved, quic), t = gbit(kBytes, tcp);
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("loops per side: %zu, connections at once: %zu\n", threads, conns);
  // CPU s/GiB scales the CPU time to 2^30 bytes moved. The ratio is QUIC throughput over TCP
  // throughput.
  std::printf("%zu MiB in all: quic %.2f Gbit/s (%.2f CPU s/GiB, both ends), tcp loopback (one stream) %.2f Gbit/s, "
              "ratio %.2f\n",
              moved >> 20, q, quic_cpu * double(size_t(1) << 30) / double(moved), t, q / t);
  std::printf("connection set-up (mean of %d): quic %.3f ms, tcp %.3f ms\n", kConnects, ms(qc), ms(tc));

  // The acceptor is closed on its own loop's thread, where tcp_sink's accept is pending. Closing
  // it ends that accept with an error.
  asio::post(server.at(0), [&] { acc.close(); });
  sep->shutdown();
  cep->shutdown();
  // Let the shutdowns run before the endpoints go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
