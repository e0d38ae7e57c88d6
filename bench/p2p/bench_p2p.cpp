// One stream's bulk throughput over loopback, QUIC endpoint against a plain
// TCP loopback copy measured in the same run, and connection set-up times.
// Sender and receiver each run on their own io_context, as a relay and a
// machine would: one thread each by default, or `bench_p2p THREADS` threads
// each with the stream's user on a strand of its own, as in the relay (then
// the runtime's hand-overs between threads show in the rate and the CPU time).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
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

constexpr size_t kBytes = size_t(512) << 20;
constexpr size_t kChunk = 32768;
constexpr int kConnects = 50;

struct Runner {
  explicit Runner(size_t threads) {
    for (size_t i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runner() {
    work.reset();
    for (auto& t : pool) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> pool;
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double gbit(size_t bytes, Clock::duration d) {
  return double(bytes) * 8 / std::chrono::duration<double>(d).count() / 1e9;
}

std::vector<p2p::AddressHint> hints_for(asio::ip::udp::endpoint addr) {
  std::vector<p2p::AddressHint> h;
  h.push_back(p2p::IpSocketHint{addr});
  return h;
}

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

awaitable<Clock::duration> quic_send(std::shared_ptr<p2p::Endpoint> client, p2p::EndpointId id,
                                     asio::ip::udp::endpoint addr) {
  auto hints = hints_for(addr);
  auto conn = co_await client->connect(id, std::move(hints), "bench/0", std::chrono::seconds(5));
  if (!conn.ok()) throw std::runtime_error(conn.error().alternate());
  auto s = co_await conn->open_bi();
  if (!s.ok()) throw std::runtime_error(s.error().alternate());
  std::vector<uint8_t> buf(kChunk, 0x5a);
  auto start = Clock::now();
  for (size_t sent = 0; sent < kBytes; sent += kChunk)
    if (!(co_await s->write_all(buf)).ok()) throw std::runtime_error("write failed");
  (void)co_await s->finish();
  std::array<uint8_t, 8> ack{};
  auto n = co_await s->read(ack);
  auto took = Clock::now() - start;
  size_t total = 0;
  if (n.ok() && *n == 8) std::memcpy(&total, ack.data(), 8);
  if (total != kBytes) throw std::runtime_error("the receiver counted a different number of bytes");
  conn->close(0, "done");
  co_return took;
}

awaitable<Clock::duration> quic_connects(std::shared_ptr<p2p::Endpoint> client, p2p::EndpointId id,
                                         asio::ip::udp::endpoint addr) {
  auto start = Clock::now();
  for (int i = 0; i < kConnects; ++i) {
    auto hints = hints_for(addr);
    auto conn = co_await client->connect(id, std::move(hints), "bench/0", std::chrono::seconds(5));
    if (!conn.ok()) throw std::runtime_error(conn.error().alternate());
    conn->close(0, "done");
  }
  co_return (Clock::now() - start) / kConnects;
}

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
  size_t threads = argc > 1 ? size_t(std::max(1, std::atoi(argv[1]))) : 1;
  Runner server(threads), client(threads);
  p2p::BindOptions sopts;
  sopts.listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  sopts.alpns = {"bench/0"};
  sopts.peers_table = "";
  sopts.on_accept = [&](p2p::Connection c) {
    asio::co_spawn(asio::make_strand(server.io), sink_stream(std::move(c)), asio::detached);
  };
  auto sep = p2p::Endpoint::bind(server.io.get_executor(), std::move(sopts)).value();
  p2p::BindOptions copts;
  copts.peers_table = "";
  auto cep = p2p::Endpoint::bind(client.io.get_executor(), std::move(copts)).value();
  auto addr = sep->local_addresses().at(0);

  asio::ip::tcp::acceptor acc(server.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(server.io, tcp_sink(acc), asio::detached);
  auto tcp_to = acc.local_endpoint();

  double cpu0 = cpu_seconds();
  auto quic = asio::co_spawn(asio::make_strand(client.io), quic_send(cep, sep->id(), addr), asio::use_future).get();
  double quic_cpu = cpu_seconds() - cpu0;
  auto tcp = asio::co_spawn(client.io, tcp_send(tcp_to), asio::use_future).get();
  auto qc = asio::co_spawn(client.io, quic_connects(cep, sep->id(), addr), asio::use_future).get();
  auto tc = asio::co_spawn(client.io, tcp_connects(tcp_to), asio::use_future).get();

  double q = gbit(kBytes, quic), t = gbit(kBytes, tcp);
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("threads per side: %zu\n", threads);
  std::printf("one stream, %zu MiB: quic %.2f Gbit/s (%.2f CPU s/GiB, both ends), tcp loopback %.2f Gbit/s, ratio %.2f\n",
              kBytes >> 20, q, quic_cpu * double(size_t(1) << 30) / double(kBytes), t, q / t);
  std::printf("connection set-up (mean of %d): quic %.3f ms, tcp %.3f ms\n", kConnects, ms(qc), ms(tc));

  asio::post(server.io, [&] { acc.close(); });
  sep->shutdown();
  cep->shutdown();
  // Let the shutdowns run before the endpoints go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
