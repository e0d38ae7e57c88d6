// Throughput of one channel through the whole SSH server (authentication,
// connection protocol, channel handle, a task owning the channel) against the
// transport alone with a bare-bones channel loop, both driven by the OpenSSH
// client in the same run; then the memory each idle authenticated connection
// costs, with many connections held open by asyncssh.
//
//   conn_bench [megabytes=256] [connections=1000]
#include <sys/resource.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.hpp"
#include "ssh/server.hpp"
#include "ssh/transport.hpp"

using namespace tovira;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// --- the transport alone -------------------------------------------------------

asio::awaitable<Status> raw_send(ssh::Transport& t, wire::Writer w) { co_return co_await t.write_packet(w.bytes()); }

// Ends the channel as a finished command does: exit status 0, end of file, close.
asio::awaitable<Status> raw_end_channel(ssh::Transport& t, uint32_t peer) {
  // SSH connection-protocol messages to the client's channel peer: 98 is a channel request
  // carrying exit-status 0 with want-reply false, 96 is channel EOF and 97 is channel close.
  wire::Writer s, e, c;
  s.u8(98).u32(peer).string("exit-status").boolean(false).u32(0);
  e.u8(96).u32(peer);
  c.u8(97).u32(peer);
  TV_CO_CHECK(co_await raw_send(t, std::move(s)));
  TV_CO_CHECK(co_await raw_send(t, std::move(e)));
  TV_CO_CHECK(co_await raw_send(t, std::move(c)));
  co_return ok_status();
}

// A hand-written server side of the connection protocol on the bare transport. It accepts any
// service and any authentication and serves the same source and sink commands as the whole server,
// with no per-channel tasks. The loop has no exit of its own.
asio::awaitable<Status> raw_session(ssh::Transport& t) {
  TV_CO_CHECK(co_await t.handshake());
  uint32_t peer = 0;
  uint64_t window = 0;
  // Defaults used until a channel open supplies the client's values.
  uint32_t max_packet = 32768;
  std::vector<uint8_t> block(32768, 'r');
  for (;;) {
    TV_CO_TRY(wire::Bytes p, co_await t.read_packet());
    wire::Reader r(p);
    uint8_t type = *r.u8();
    switch (type) {
      // Service request: accepted by echoing the requested name back in a service accept.
      case 5: {
        wire::Writer w;
        w.u8(6).string(r.text().value_or(""));
        TV_CO_CHECK(co_await raw_send(t, std::move(w)));
        break;
      }
      // Every user-authentication request is answered with success, whatever its method.
      case 50: {
        wire::Writer w;
        w.u8(52);
        TV_CO_CHECK(co_await raw_send(t, std::move(w)));
        break;
      }
      // Channel open: records the client's channel number, initial window and largest packet. It
      // confirms with our channel 0, a 1 GiB (1 << 30) window and 32768-byte packets. The packet
      // size is at least 1, so a chunk is never empty.
      case 90: {
        r.text();
        peer = r.u32().value_or(0);
        window = r.u32().value_or(0);
        max_packet = std::max<uint32_t>(1, r.u32().value_or(32768));
        wire::Writer w;
        w.u8(91).u32(peer).u32(0).u32(1u << 30).u32(32768);
        TV_CO_CHECK(co_await raw_send(t, std::move(w)));
        break;
      }
      // Window adjust: adds the client's grant to what this side may still send.
      case 93:
        r.u32();
        window += r.u32().value_or(0);
        break;
      // Channel request: reads the recipient, request name, want-reply flag and, for exec, the
      // command. The success reply goes out before any data.
      case 98: {
        r.u32();
        std::string name(r.text().value_or(""));
        bool want = r.boolean().value_or(false);
        std::string command(r.text().value_or(""));
        if (want) {
          wire::Writer w;
          w.u8(99).u32(peer);
          TV_CO_CHECK(co_await raw_send(t, std::move(w)));
        }
        if (name == "exec" && command.rfind("source ", 0) == 0) {
          // Sends n bytes. Each chunk is limited by what remains, the window, the client's packet
          // size and the block. Example: n = 100000 with a large window and packet size gives
          // chunks of 32768, 32768, 32768 and 1696.
          uint64_t n = std::stoull(command.substr(7)), sent = 0;
          while (sent < n) {
            // With no window left, packets are read until a window adjust arrives. Any other
            // packet read here is dropped.
            while (window == 0) {
              TV_CO_TRY(wire::Bytes q, co_await t.read_packet());
              wire::Reader qr(q);
              if (qr.u8() == 93) {
                qr.u32();
                window += qr.u32().value_or(0);
              }
            }
            size_t k = static_cast<size_t>(std::min<uint64_t>({n - sent, window, max_packet, block.size()}));
            wire::Writer w;
            w.u8(94).u32(peer).string(wire::ByteView(block.data(), k));
            TV_CO_CHECK(co_await raw_send(t, std::move(w)));
            sent += k;
            window -= k;
          }
          TV_CO_CHECK(co_await raw_end_channel(t, peer));
        }
        break;
      }
      // Uploaded data is discarded unread.
      case 94:
        break;
      case 96: {  // end of the upload
        TV_CO_CHECK(co_await raw_end_channel(t, peer));
        break;
      }
      default:
        break;
    }
  }
}

// Each accepted connection runs raw_session in its own coroutine on the acceptor's executor, the
// single io_context thread. Its status is discarded, and the Transport goes away with the
// coroutine.
asio::awaitable<void> raw_accept(asio::ip::tcp::acceptor& acc, std::shared_ptr<const ssh::ServerConfig> cfg) {
  for (;;) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    asio::co_spawn(
        acc.get_executor(),
        [](asio::ip::tcp::socket s, std::shared_ptr<const ssh::ServerConfig> c) -> asio::awaitable<void> {
          ssh::Transport t(std::move(s), c);
          (void)co_await raw_session(t);
        }(std::move(sock), cfg),
        asio::detached);
  }
}

// --- the whole server -------------------------------------------------------------

asio::awaitable<void> finish(ssh::Channel& ch) {
  (void)co_await ch.send_exit_status(0);
  (void)co_await ch.send_eof();
  (void)co_await ch.close();
}

// Reads until a read fails or returns 0, the end of the upload, then ends the channel as a
// finished command does.
asio::awaitable<void> sink(ssh::Channel ch) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await ch.read(buf);
    if (!n.ok() || *n == 0) break;
  }
  co_await finish(ch);
}

// Sends n bytes in 32 KiB chunks. A failed send stops here without ending the channel.
asio::awaitable<void> source(ssh::Channel ch, uint64_t n) {
  std::vector<uint8_t> block(32768, 's');
  for (uint64_t sent = 0; sent < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), n - sent));
    if (!(co_await ch.send_data(wire::ByteView(block.data(), k))).ok()) co_return;
    sent += k;
  }
  co_await finish(ch);
}

// Handler for one connection. It accepts any key for any user and serves exec commands: "source N"
// sends N bytes, and anything else becomes a sink.
class BenchHandler : public ssh::Handler {
 public:
  asio::awaitable<bool> check_key_login(std::string_view, const keys::PublicKey&) override { co_return true; }
  // Session channels wait here, keyed by channel id, until their exec request arrives.
  asio::awaitable<ssh::OpenAnswer> park_session_channel(ssh::Session&, ssh::Channel channel) override {
    parked_[channel.id()] = std::move(channel);
    co_return ssh::OpenAnswer::accept();
  }
  asio::awaitable<Status> exec_request(ssh::Session& s, uint32_t id, wire::Bytes command) override {
    auto it = parked_.find(id);
    // An exec on a channel that is not parked here is ignored and reported as ok.
    if (it == parked_.end()) co_return ok_status();
    ssh::Channel ch = std::move(it->second);
    parked_.erase(it);
    std::string cmd(wire::as_text(command));
    // Success is sent before the transfer starts. The transfer then runs as its own coroutine on
    // the session's executor, so exec_request returns without waiting for the data.
    TV_CO_CHECK(co_await s.channel_success(id));
    if (cmd.rfind("source ", 0) == 0) {
      asio::co_spawn(s.executor(), source(std::move(ch), std::stoull(cmd.substr(7))), asio::detached);
    } else {
      asio::co_spawn(s.executor(), sink(std::move(ch)), asio::detached);
    }
    co_return ok_status();
  }

 private:
  // One map per connection, since full_accept makes a handler for each.
  std::map<uint32_t, ssh::Channel> parked_;
};

asio::awaitable<void> full_accept(asio::io_context& io, asio::ip::tcp::acceptor& acc,
                                  std::shared_ptr<const ssh::ServerConfig> cfg) {
  for (;;) {
    // A new strand per connection: the socket and every coroutine of that connection run
    // serialized on it, while connections interleave on the one io_context.
    auto strand = asio::make_strand(io);
    auto sock = co_await acc.async_accept(strand, asio::use_awaitable);
    auto ex = sock.get_executor();
    asio::co_spawn(
        ex,
        [](asio::ip::tcp::socket s, std::shared_ptr<const ssh::ServerConfig> c) -> asio::awaitable<void> {
          auto handler = std::make_unique<BenchHandler>();
          (void)co_await ssh::serve_connection(std::move(s), c, std::move(handler));
        }(std::move(sock), cfg),
        asio::detached);
  }
}

// --- measuring ----------------------------------------------------------------------

std::string g_dir;

// Runs the OpenSSH client through the shell and returns its wall time, which includes process
// start and key exchange as well as the transfer. stdin_from goes before ssh: either a redirect
// from /dev/null or a head pipeline feeding the upload. Host keys are not checked because each run
// has a new one, and the cipher is fixed so both servers use the same one. A failed ssh is
// reported, but its time is still returned.
double run_ssh(uint16_t port, const std::string& remote, const std::string& stdin_from) {
  std::string cmd = fmt::format(
      "{} ssh -F /dev/null -p {} -o BatchMode=yes -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
      "-o LogLevel=ERROR -o IdentitiesOnly=yes -o IdentityAgent=none -o Ciphers=chacha20-poly1305@openssh.com "
      "-i {}/id u@127.0.0.1 '{}' > /dev/null",
      stdin_from, port, g_dir, remote);
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "ssh failed: %s\n", cmd.c_str());
  return secs;
}

// Resident set size of this process in KiB, taken from the VmRSS line; stol skips the spaces after
// the colon. Returns 0 if there is no such line.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Python script run with the port, connection count, key file and stop file. It raises its
// open-file limit, opens the connections one after another with asyncssh, prints READY, and holds
// them until the stop file exists.
const char* kHolder = R"PY(
import asyncio, os, resource, sys, warnings
warnings.filterwarnings("ignore")
import asyncssh
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
async def main(port, n, key):
    k = asyncssh.read_private_key(key)
    conns = []
    for i in range(n):
        conns.append(await asyncssh.connect("127.0.0.1", port, username="u", known_hosts=None,
                                            client_keys=[k], agent_path=None))
    print("READY", flush=True)
    while not os.path.exists(sys.argv[4]):
        await asyncio.sleep(0.1)
    for c in conns:
        c.close()
asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]))
)PY";

}  // namespace

int main(int argc, char** argv) {
  uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 256;
  int connections = argc > 2 ? std::stoi(argv[2]) : 1000;
  // Example: the default 256 gives 268435456 bytes.
  uint64_t bytes = megabytes << 20;

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The soft open-file limit is raised to the hard limit so that the server's side of the many
  // held connections fits.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  g_dir = (std::filesystem::temp_directory_path() / fmt::format("conn_bench.{}", getpid())).string();
  std::filesystem::create_directories(g_dir);
  // A passphrase-less ed25519 client key for ssh and the holder script.
  if (std::system(fmt::format("ssh-keygen -q -N '' -t ed25519 -f {}/id", g_dir).c_str()) != 0) return 1;
  std::ofstream(g_dir + "/holder.py") << kHolder;

  auto cfg = std::make_shared<ssh::ServerConfig>();
  auto key = keys::PrivateKey::generate_ed25519();
  if (!key.ok()) return 1;
  cfg->host_keys.push_back(std::make_shared<const keys::PrivateKey>(std::move(*key)));

  // One thread runs both servers, so both measurements share the same single-threaded runtime.
  asio::io_context io(1);
  auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::tcp::acceptor raw(io, {loopback, 0}), full(io, {loopback, 0});
  asio::co_spawn(io, raw_accept(raw, cfg), asio::detached);
  asio::co_spawn(io, full_accept(io, full, cfg), asio::detached);
  std::thread runner([&io] {
    // Keeps run from returning until io.stop.
    auto guard = asio::make_work_guard(io);
    io.run();
  });

  uint16_t raw_port = raw.local_endpoint().port(), full_port = full.local_endpoint().port();
  std::string upload = fmt::format("head -c {} /dev/zero |", bytes);
  std::string command = fmt::format("source {}", bytes);
  // Downloads from each server first, then uploads to each. "source N" makes the server send N
  // bytes, and "sink" reads the upload.
  double raw_down = run_ssh(raw_port, command, "</dev/null"), full_down = run_ssh(full_port, command, "</dev/null");
  double raw_up = run_ssh(raw_port, "sink", upload), full_up = run_ssh(full_port, "sink", upload);
  auto mbps = [&](double s) { return double(bytes) / s / 1e6; };
  fmt::print("one channel, {} MiB, chacha20-poly1305, OpenSSH client:\n", megabytes);
  // The ratio is the transport's time over the whole server's time, which equals the whole
  // server's throughput over the transport's. Example: 1.0 s against 1.25 s prints 0.80.
  fmt::print("  download: transport alone {:.1f} MB/s, whole server {:.1f} MB/s, ratio {:.2f}\n", mbps(raw_down),
             mbps(full_down), raw_down / full_down);
  fmt::print("  upload:   transport alone {:.1f} MB/s, whole server {:.1f} MB/s, ratio {:.2f}\n", mbps(raw_up),
             mbps(full_up), raw_up / full_up);

  // Measures the resident set before the connections and one second after they are up. The
  // difference divided by the connection count is the cost per connection, e.g. 50000 KiB more
  // over 1000 connections is 50.0 KiB each.
  long before = rss_kib();
  std::string holder = fmt::format("/usr/bin/python3 {0}/holder.py {1} {2} {0}/id {0}/stop", g_dir, full_port,
                                   connections);
  FILE* p = popen(holder.c_str(), "r");
  char line[64] = {};
  // The first output line must start with READY, which shows every connection was made. Otherwise
  // the run ends with status 1.
  if (!p || !std::fgets(line, sizeof line, p) || std::string(line).rfind("READY", 0) != 0) {
    std::fprintf(stderr, "connection holder failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = rss_kib();
  // Creating the stop file lets the holder close its connections and exit, and pclose waits for
  // it.
  std::ofstream(g_dir + "/stop") << "";
  pclose(p);
  fmt::print("{} idle authenticated connections: {:.1f} KiB each (resident set {} -> {} KiB; target < 100)\n",
             connections, double(after - before) / connections, before, after);

  // Stopping the io_context ends run despite the work guard and the pending accepts.
  io.stop();
  runner.join();
  std::filesystem::remove_all(g_dir);
}
