// Bulk throughput of one SSH connection through the transport, against the
// raw cipher speed `openssl speed -evp` reports on this machine in the same run.
//
// The server side is the transport with a minimal session that accepts the
// "none" authentication and either swallows channel data ("sink") or sends a
// fixed amount of it ("source"). The OpenSSH client is the peer, pinned to
// one cipher; upload time is measured from the first to the last byte the
// server takes in, download time from the exec request to the last byte sent.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <ctime>

#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "keys/keys.hpp"
#include "ssh/transport.hpp"

using namespace tovira;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  uint64_t bytes = 0;
  Clock::time_point first, last;
  double cpu_first = 0, cpu_last = 0;    // CPU seconds of the server thread
  double user_first = 0, user_last = 0;  // of which in user space
  bool done = false;
};

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double thread_user_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
}

void mark_first(Run& run) {
  run.first = Clock::now();
  run.cpu_first = thread_cpu();
  run.user_first = thread_user_cpu();
}

void mark_last(Run& run) {
  run.last = Clock::now();
  run.cpu_last = thread_cpu();
  run.user_last = thread_user_cpu();
}

asio::awaitable<Status> session(ssh::Transport& t, uint64_t sink_bytes, uint64_t source_bytes, Run& run) {
  TV_CO_CHECK(co_await t.handshake());
  uint32_t peer = 0, window = 0, max_packet = 0, consumed = 0;
  constexpr uint32_t kWindow = 2 * 1024 * 1024;
  for (;;) {
    TV_CO_TRY(wire::ByteView p, co_await t.read_packet_view());
    wire::Reader r(p);
    uint8_t type = *r.u8();
    wire::Writer w;
    switch (type) {
      case 5:
        w.u8(6).string(r.text().value_or(""));
        break;
      case 50:
        w.u8(52);
        break;
      case 90:
        r.text();
        peer = r.u32().value_or(0);
        window = r.u32().value_or(0);
        max_packet = r.u32().value_or(32768);
        w.u8(91).u32(peer).u32(0).u32(kWindow).u32(32768);
        break;
      case 93:
        r.u32();
        window += r.u32().value_or(0);
        break;
      case 94: {
        r.u32();
        auto data = r.string().value_or(wire::ByteView{});
        if (run.bytes == 0) mark_first(run);
        run.bytes += data.size();
        consumed += data.size();
        if (consumed >= kWindow / 2) {  // give the window back as a server does
          w.u8(93).u32(peer).u32(consumed);
          consumed = 0;
        }
        if (run.bytes >= sink_bytes) {
          mark_last(run);
          co_await t.disconnect(ssh::DisconnectReason::by_application, "done");
          co_return ok_status();
        }
        break;
      }
      case 96:  // client EOF: close
        w.u8(97).u32(peer);
        break;
      case 98: {
        r.u32();
        auto req = r.text().value_or("");
        bool reply = r.boolean().value_or(false);
        if (reply) {
          wire::Writer ok;
          ok.u8(99).u32(peer);
          TV_CO_CHECK(co_await t.write_packet(ok.bytes()));
        }
        if (req == "exec" && source_bytes > 0) {
          static std::vector<uint8_t> chunk;
          wire::Writer d;
          mark_first(run);
          while (run.bytes < source_bytes) {
            while (window == 0) {  // wait for the client's window adjust
              TV_CO_TRY(wire::ByteView q, co_await t.read_packet_view());
              wire::Reader qr(q);
              if (*qr.u8() == 93) {
                qr.u32();
                window += qr.u32().value_or(0);
              }
            }
            size_t n = std::min<uint64_t>({window, max_packet - 64, source_bytes - run.bytes});
            if (chunk.size() < 9 + n) chunk.assign(9 + n, 'x');
            chunk[0] = 94;
            chunk[1] = uint8_t(peer >> 24), chunk[2] = uint8_t(peer >> 16), chunk[3] = uint8_t(peer >> 8),
            chunk[4] = uint8_t(peer);
            chunk[5] = uint8_t(n >> 24), chunk[6] = uint8_t(n >> 16), chunk[7] = uint8_t(n >> 8), chunk[8] = uint8_t(n);
            TV_CO_CHECK(co_await t.write_packet(wire::ByteView(chunk).first(9 + n)));
            window -= n;
            run.bytes += n;
          }
          mark_last(run);
          wire::Writer e;
          e.u8(96).u32(peer);
          TV_CO_CHECK(co_await t.write_packet(e.bytes()));
          wire::Writer c;
          c.u8(97).u32(peer);
          TV_CO_CHECK(co_await t.write_packet(c.bytes()));
        }
        break;
      }
      default:
        break;
    }
    if (w.size()) TV_CO_CHECK(co_await t.write_packet(w.bytes()));
  }
}

struct Speed {
  double wall = 0;  // MB/s of the connection
  double cpu = 0;   // MB per CPU second of the server thread
  double user = 0;  // MB per user-space CPU second (the transport without the kernel's socket work)
};

// One direction with the OpenSSH client pinned to `cipher`.
Speed measure(const std::string& cipher, uint64_t bytes, bool upload) {
  auto cfg = std::make_shared<ssh::ServerConfig>();
  auto key = keys::PrivateKey::generate_ed25519();
  if (!key.ok()) std::exit(1);
  cfg->host_keys.push_back(std::make_shared<const keys::PrivateKey>(std::move(*key)));
  asio::io_context io(1);
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Run run;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        ssh::Transport t(std::move(sock), cfg);
        Status st = co_await session(t, upload ? bytes : UINT64_MAX, upload ? 0 : bytes, run);
        (void)st;
        run.done = true;
      },
      asio::detached);
  std::string ssh = fmt::format(
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o LogLevel=ERROR -c {} -p {} bench@127.0.0.1 {}",
      cipher, acc.local_endpoint().port(), upload ? "sink" : "source");
  std::string cmd = ssh + (upload ? " < /dev/zero 2>/dev/null" : " > /dev/null");
  std::thread client([cmd] { (void)std::system(cmd.c_str()); });
  io.run();
  client.join();
  double secs = std::chrono::duration<double>(run.last - run.first).count();
  double cpu = run.cpu_last - run.cpu_first, user = run.user_last - run.user_first;
  auto rate = [&](double s) { return s > 0 ? double(run.bytes) / s / 1e6 : 0; };
  return {rate(secs), rate(cpu), rate(user)};
}

// MB/s that `openssl speed -evp` reports for 16 KiB blocks.
double openssl_speed(const std::string& evp) {
  std::string cmd = "openssl speed -evp " + evp + " -bytes 16384 -seconds 2 2>/dev/null | tail -1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512] = {};
  std::string out;
  while (fgets(line, sizeof line, f)) out += line;
  pclose(f);
  auto k = out.rfind('k');
  auto sp = out.rfind(' ', k);
  if (k == std::string::npos || sp == std::string::npos) return 0;
  return std::atof(out.substr(sp + 1, k - sp - 1).c_str()) * 1000 / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  struct Cipher {
    const char* ssh;
    const char* evp;
  } ciphers[] = {{"chacha20-poly1305@openssh.com", "chacha20-poly1305"}, {"aes256-gcm@openssh.com", "aes-256-gcm"}};
  // "wall": the connection's speed, bounded by the OpenSSH client on the
  // other end; "cpu": bytes per CPU second of the server thread, the
  // transport's own cost, which is what the ratio to openssl speed compares.
  fmt::print("{:<30} {:>7} | {:>6} {:>6} {:>6} {:>5} {:>5} | {:>6} {:>6} {:>6} {:>5} {:>5}\n", "cipher", "openssl",
             "up", "cpu", "user", "cpu%", "usr%", "down", "cpu", "user", "cpu%", "usr%");
  for (const auto& c : ciphers) {
    double raw = openssl_speed(c.evp);
    Speed up = measure(c.ssh, mb << 20, true);
    Speed down = measure(c.ssh, mb << 20, false);
    auto pct = [&](double v) { return raw > 0 ? 100 * v / raw : 0; };
    fmt::print("{:<30} {:>7.0f} | {:>6.0f} {:>6.0f} {:>6.0f} {:>4.0f}% {:>4.0f}% | {:>6.0f} {:>6.0f} {:>6.0f} {:>4.0f}% {:>4.0f}%\n",
               c.ssh, raw, up.wall, up.cpu, up.user, pct(up.cpu), pct(up.user), down.wall, down.cpu, down.user,
               pct(down.cpu), pct(down.user));
  }
  fmt::print(
      "MB/s. up/down: the connection (bounded by the OpenSSH client); cpu: per CPU second of the server thread;\n"
      "user: per user-space CPU second of it; cpu% and usr%: those against openssl speed of the raw cipher.\n");
}
