// Bulk throughput of one SSH connection through the transport, against the
// raw cipher speed `openssl speed -evp` reports on this machine in the same run.
//
// The server side is the transport with a minimal session that accepts the
// "none" authentication and either swallows channel data ("sink", upload) or
// sends a fixed amount of it ("source", download), 32 KiB packets as the
// OpenSSH client asks for. Two peers drive it:
//   bench    a small client in this program (curve25519-sha256, strict kex,
//            the same packet code). Uploading, it encrypts every packet;
//            downloading, it reads the stream without decrypting it, so the
//            server side is what limits the connection.
//   openssh  the OpenSSH client, which is slower than the server here and so
//            bounds the connection itself.
// Upload time runs from the first to the last byte the server takes in,
// download time from the exec request to the last byte sent. Besides the wall
// rate, each run reports bytes per CPU second of the server thread, the
// transport's own cost whatever the peer's speed.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crypto/x25519.hpp"
#include "keys/keys.hpp"
#include "ssh/kex.hpp"
#include "ssh/transport.hpp"
#include "ssh/packet_reader.hpp"
#include "ssh/packet_writer.hpp"
#include "ssh/transport_cipher.hpp"

using namespace tovira;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kChannelPacket = 32768;  // what the OpenSSH client asks for
constexpr uint32_t kClientWindow = 2 * 1024 * 1024;
constexpr size_t kBulkRead = 256 * 1024;  // the transport's receive buffer for bulk data

struct Run {
  uint64_t bytes = 0;
  Clock::time_point first, last;
  double cpu_first = 0, cpu_last = 0;    // CPU seconds of the server thread
  double user_first = 0, user_last = 0;  // of which in user space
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

// --- server side --------------------------------------------------------------------------

asio::awaitable<Status> session(ssh::Transport& t, uint64_t sink_bytes, uint64_t source_bytes, Run& run) {
  TV_CO_CHECK(co_await t.handshake());
  uint32_t peer = 0, window = 0, max_packet = 0, consumed = 0;
  constexpr uint32_t kWindow = 2 * 1024 * 1024;
  std::vector<uint8_t> chunk;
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
        max_packet = r.u32().value_or(kChannelPacket);
        w.u8(91).u32(peer).u32(0).u32(kWindow).u32(kChannelPacket);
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
            wire::put_be32(chunk.data() + 1, peer);
            wire::put_be32(chunk.data() + 5, uint32_t(n));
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
          co_await t.disconnect(ssh::DisconnectReason::by_application, "done");
          co_return ok_status();
        }
        break;
      }
      default:
        break;
    }
    if (w.size()) TV_CO_CHECK(co_await t.write_packet(w.bytes()));
  }
}

// --- the bench client ---------------------------------------------------------------------

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench client: {}\n", what);
  std::exit(1);
}

// Client end of the binary packet protocol over a blocking socket, with the
// transport's own packet writer and reader.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd), in_(1 << 20) {}

  // The protection after NEWKEYS; with the strict key exchange, numbering
  // starts again at 0 both ways.
  void new_keys(std::unique_ptr<ssh::PacketCipher> tx, std::unique_ptr<ssh::PacketCipher> rx) {
    writer_.set_cipher(std::move(tx));
    writer_.reset_sequence();
    reader_.set_cipher(std::move(rx));
    reader_.reset_sequence();
  }

  // Frames and protects one payload at the end of the output buffer.
  void queue(wire::ByteView payload) {
    size_t at = out_.size();
    out_.resize(at + writer_.packet_size(payload.size()));
    if (!writer_.write(payload, out_.data() + at)) die("seal failed");
  }
  size_t queued() const { return out_.size(); }

  // False once the server has closed the connection.
  bool flush() {
    size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    out_.clear();
    return true;
  }

  void send_text(const std::string& text) {
    out_.insert(out_.end(), text.begin(), text.end());
    if (!flush()) die("connection closed while sending");
  }

  void send(wire::ByteView payload) {
    queue(payload);
    if (!flush()) die("connection closed while sending");
  }

  std::string line() {
    std::string l;
    for (char c; ::recv(fd_, &c, 1, 0) == 1;) {
      if (c == '\n') {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      l += c;
    }
    die("no identification line");
  }

  // The next payload; nullopt when the connection ends.
  std::optional<wire::Bytes> read() {
    for (;;) {
      auto step = reader_.next(in_.data() + pos_, end_ - pos_);
      if (!step.ok()) die(step.error().text());
      if (step->consumed) {
        pos_ += step->consumed;
        return wire::Bytes(step->payload.begin(), step->payload.end());
      }
      if (!fill(step->need)) return std::nullopt;
    }
  }

  // Reads whatever arrives into the buffer without looking at it: bytes, 0 at the end.
  size_t drain() {
    ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
    return n > 0 ? size_t(n) : 0;
  }

 private:
  bool fill(size_t n) {
    if (end_ - pos_ >= n) return true;
    std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n) {
      ssize_t got = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (got <= 0) return false;
      end_ += size_t(got);
    }
    return true;
  }

  int fd_;
  ssh::PacketWriter writer_;
  ssh::PacketReader reader_{300000};
  std::vector<uint8_t> in_, out_;
  size_t pos_ = 0, end_ = 0;
};

wire::Bytes expect(Wire& w, uint8_t type) {
  for (;;) {
    auto p = w.read();
    if (!p) die(fmt::format("connection ended waiting for message {}", type));
    if ((*p)[0] == type) return std::move(*p);
    if ((*p)[0] != 2 && (*p)[0] != 4 && (*p)[0] != 7) die(fmt::format("message {} instead of {}", (*p)[0], type));
  }
}

// Key exchange (curve25519-sha256, strict; the host key is not checked),
// "none" authentication and one session channel with an exec request for
// `command`. Returns the server's channel number and window.
std::pair<uint32_t, uint32_t> client_setup(Wire& w, const std::string& cipher, const std::string& command) {
  const std::string v_c = "SSH-2.0-TransportBench";
  w.send_text(v_c + "\r\n");
  std::string v_s = w.line();
  while (!v_s.starts_with("SSH-")) v_s = w.line();

  wire::Writer kexinit;
  uint8_t cookie[16];
  RAND_bytes(cookie, sizeof cookie);
  const std::vector<std::string> kex = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"}, hk = {"ssh-ed25519"},
                                 c = {cipher}, mac = {"hmac-sha2-256"}, none = {"none"}, empty;
  kexinit.u8(20).raw(wire::ByteView(cookie, 16)).name_list(kex).name_list(hk).name_list(c).name_list(c);
  kexinit.name_list(mac).name_list(mac).name_list(none).name_list(none).name_list(empty).name_list(empty);
  kexinit.boolean(false).u32(0);
  wire::Bytes i_c = std::move(kexinit).take();
  w.send(i_c);
  wire::Bytes i_s = expect(w, 20);

  auto pair = crypto::x25519::generate();
  if (!pair.ok()) die("X25519 failed");
  const auto& q_c = pair->public_key;
  wire::Writer init;
  init.u8(30).string(wire::ByteView(q_c.data(), 32));
  w.send(init.bytes());
  wire::Bytes reply = expect(w, 31);
  wire::Reader r(reply);
  r.u8();
  auto k_s = r.string();
  auto q_s = r.string();
  if (!k_s || !q_s) die("malformed key-exchange reply");
  auto shared = crypto::x25519::shared_secret(pair->private_key.view(), *q_s);
  if (!shared.ok()) die("X25519 failed");
  wire::Writer kw;
  kw.mpint_unsigned(shared->view());
  wire::Bytes k = std::move(kw).take();
  ssh::HashBuilder hb(EVP_sha256());
  hb.string(v_c).string(v_s).string(i_c).string(i_s).string(*k_s).string(wire::ByteView(q_c.data(), 32));
  hb.string(*q_s).raw(k);
  auto h = hb.finish();
  if (!h.ok()) die("exchange hash failed");
  w.send(wire::ByteView(std::array<uint8_t, 1>{21}));
  expect(w, 21);

  const ssh::CipherSpec* cs = ssh::find_cipher(cipher);
  auto derive = [&](char letter, size_t n) { return ssh::derive_key(EVP_sha256(), k, *h, letter, *h, n); };
  auto tx = ssh::PacketCipher::make(cipher, "hmac-sha2-256", true, derive('C', cs->key_len), derive('A', cs->iv_len),
                                    derive('E', 32));
  auto rx = ssh::PacketCipher::make(cipher, "hmac-sha2-256", false, derive('D', cs->key_len), derive('B', cs->iv_len),
                                    derive('F', 32));
  if (!tx.ok() || !rx.ok()) die("cipher set-up failed");
  w.new_keys(std::move(*tx), std::move(*rx));

  wire::Writer sr;
  sr.u8(5).string("ssh-userauth");
  w.send(sr.bytes());
  expect(w, 6);
  wire::Writer ua;
  ua.u8(50).string("bench").string("ssh-connection").string("none");
  w.send(ua.bytes());
  expect(w, 52);
  wire::Writer open;
  open.u8(90).string("session").u32(0).u32(kClientWindow).u32(kChannelPacket);
  w.send(open.bytes());
  wire::Bytes conf = expect(w, 91);
  wire::Reader cr(conf);
  cr.u8();
  cr.u32();
  uint32_t server_channel = cr.u32().value_or(0);
  uint32_t window = cr.u32().value_or(0);
  wire::Writer exec;
  exec.u8(98).u32(server_channel).string("exec").boolean(false).string(command);
  w.send(exec.bytes());
  return {server_channel, window};
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect");
  return fd;
}

// Sends channel data until the server disconnects; a second thread reads
// the server's window adjusts.
void bench_upload(uint16_t port, const std::string& cipher) {
  int fd = connect_to(port);
  Wire w(fd);
  auto [channel, initial] = client_setup(w, cipher, "sink");
  std::mutex m;
  std::condition_variable cv;
  uint64_t window = initial;
  bool ended = false;
  std::thread reader([&] {
    for (;;) {
      auto p = w.read();
      std::lock_guard lk(m);
      if (!p || (*p)[0] == 1) {
        ended = true;
        cv.notify_all();
        return;
      }
      if ((*p)[0] == 93 && p->size() >= 9) {
        window += wire::be32(p->data() + 5);
        cv.notify_all();
      }
    }
  });
  std::vector<uint8_t> data(9 + kChannelPacket, 'y');
  data[0] = 94;
  wire::put_be32(data.data() + 1, channel);
  for (bool open = true; open;) {
    size_t n;
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return ended || window > 0; });
      if (ended) break;
      n = std::min<uint64_t>(window, kChannelPacket);
      window -= n;
    }
    wire::put_be32(data.data() + 5, uint32_t(n));
    w.queue(wire::ByteView(data).first(9 + n));
    if (w.queued() >= 256 * 1024) open = w.flush();
  }
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
}

// Takes in the server's stream until it disconnects, without decrypting the
// channel data, and gives the window back as bytes arrive.
void bench_download(uint16_t port, const std::string& cipher) {
  int fd = connect_to(port);
  Wire w(fd);
  auto [channel, initial] = client_setup(w, cipher, "source");
  (void)initial;
  uint64_t pending = 0;
  while (size_t n = w.drain()) {
    pending += n;
    if (pending >= kClientWindow / 2) {
      wire::Writer adj;
      adj.u8(93).u32(channel).u32(uint32_t(pending));
      w.queue(adj.bytes());
      if (!w.flush()) break;
      pending = 0;
    }
  }
  ::close(fd);
}

// --- measuring --------------------------------------------------------------------------

struct Speed {
  double wall = 0;  // MB/s of the connection
  double cpu = 0;   // MB per CPU second of the server thread
  double user = 0;  // MB per user-space CPU second of it
};

Speed best(const Speed& a, const Speed& b) {
  return {std::max(a.wall, b.wall), std::max(a.cpu, b.cpu), std::max(a.user, b.user)};
}

Speed rates(const Run& run) {
  auto rate = [&](double s) { return s > 0 ? double(run.bytes) / s / 1e6 : 0; };
  return {rate(std::chrono::duration<double>(run.last - run.first).count()), rate(run.cpu_last - run.cpu_first),
          rate(run.user_last - run.user_first)};
}

// The same transfer as plain TCP on loopback, 32 KiB per call on the
// measured side: what the kernel's part of the work alone allows.
Speed plain_tcp(uint64_t bytes, bool upload) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    die("plain TCP set-up failed");
  std::thread peer([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("plain TCP connect failed");
    std::vector<uint8_t> buf(256 * 1024, 'z');
    if (upload) {
      for (uint64_t sent = 0; sent < bytes;) {
        ssize_t n = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += uint64_t(n);
      }
    } else {
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    }
    ::close(fd);
  });
  int fd = ::accept(ls, nullptr, nullptr);
  std::vector<uint8_t> buf(upload ? kBulkRead : kChannelPacket, 'z');
  Run run;
  mark_first(run);
  while (run.bytes < bytes) {
    ssize_t n = upload ? ::recv(fd, buf.data(), buf.size(), 0)
                       : ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), bytes - run.bytes), MSG_NOSIGNAL);
    if (n <= 0) break;
    run.bytes += uint64_t(n);
  }
  mark_last(run);
  ::close(fd);
  peer.join();
  ::close(ls);
  return rates(run);
}

enum class Peer { bench, openssh };

// One direction with the peer pinned to `cipher`.
Speed measure(Peer peer, const std::string& cipher, uint64_t bytes, bool upload) {
  auto cfg = std::make_shared<ssh::ServerConfig>();
  auto key = keys::PrivateKey::generate_ed25519();
  if (!key.ok()) std::exit(1);
  cfg->host_keys.push_back(std::make_shared<const keys::PrivateKey>(std::move(*key)));
  cfg->rekey_bytes = UINT64_MAX;  // the bench client has no re-exchange
  asio::io_context io(1);
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Run run;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sock = co_await acc.async_accept(asio::use_awaitable);
        ssh::Transport t(std::move(sock), cfg);
        Status st = co_await session(t, upload ? bytes : UINT64_MAX, upload ? 0 : bytes, run);
        if (!st.ok() && !ssh::is_clean_disconnect(st.error())) fmt::print(stderr, "server: {:#}\n", st.error());
      },
      asio::detached);
  uint16_t port = acc.local_endpoint().port();
  std::thread client;
  if (peer == Peer::bench) {
    client = std::thread([=] { upload ? bench_upload(port, cipher) : bench_download(port, cipher); });
  } else {
    std::string cmd = fmt::format(
        "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR -c {} -p {} bench@127.0.0.1 {} {}",
        cipher, port, upload ? "sink" : "source", upload ? "< /dev/zero 2>/dev/null" : "> /dev/null 2>/dev/null");
    client = std::thread([cmd] { (void)std::system(cmd.c_str()); });
  }
  io.run();
  client.join();
  return rates(run);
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
  bool with_openssh = !(argc > 2 && std::string(argv[2]) == "--no-openssh");
  constexpr int kRuns = 3;  // best of, against noise from the rest of the machine
  signal(SIGPIPE, SIG_IGN);
  struct Cipher {
    const char* ssh;
    const char* evp;
  } ciphers[] = {{"chacha20-poly1305@openssh.com", "chacha20-poly1305"}, {"aes256-gcm@openssh.com", "aes-256-gcm"}};
  fmt::print("{:<30} {:<7} {:>7} | {:>5} {:>5} {:>5} {:>5} {:>5} | {:>5} {:>5} {:>5} {:>5} {:>5}\n", "cipher", "peer",
             "openssl", "up", "cpu", "user", "cpu%", "usr%", "down", "cpu", "user", "cpu%", "usr%");
  for (const auto& c : ciphers) {
    double raw = 0;
    for (int i = 0; i < kRuns; ++i) raw = std::max(raw, openssl_speed(c.evp));
    auto pct = [&](double v) { return raw > 0 ? 100 * v / raw : 0; };
    for (Peer peer : {Peer::bench, Peer::openssh}) {
      if (peer == Peer::openssh && !with_openssh) continue;
      Speed up, down;
      for (int i = 0; i < kRuns; ++i) {
        up = best(up, measure(peer, c.ssh, mb << 20, true));
        down = best(down, measure(peer, c.ssh, mb << 20, false));
      }
      fmt::print(
          "{:<30} {:<7} {:>7.0f} | {:>5.0f} {:>5.0f} {:>5.0f} {:>4.0f}% {:>4.0f}% | {:>5.0f} {:>5.0f} {:>5.0f} {:>4.0f}% "
          "{:>4.0f}%\n",
          c.ssh, peer == Peer::bench ? "bench" : "openssh", raw, up.wall, up.cpu, up.user, pct(up.cpu), pct(up.user),
          down.wall, down.cpu, down.user, pct(down.cpu), pct(down.user));
    }
  }
  Speed tin, tout;
  for (int i = 0; i < kRuns; ++i) {
    tin = best(tin, plain_tcp(mb << 20, true));
    tout = best(tout, plain_tcp(mb << 20, false));
  }
  fmt::print("{:<30} {:<7} {:>7} | {:>5.0f} {:>5.0f} {:>5} {:>5} {:>5} | {:>5.0f} {:>5.0f}\n", "plain TCP, no SSH", "-", "-",
             tin.wall, tin.cpu, "", "", "", tout.wall, tout.cpu);
  fmt::print(
      "MB/s, best of {} runs (openssl speed too). up/down: the connection's speed; cpu: MB per CPU second of the server thread (user and\n"
      "kernel); user: MB per user-space CPU second of it, the transport's own work; %: against openssl speed of the\n"
      "raw cipher. The openssh rows are bounded by the OpenSSH client. Plain TCP: the server thread's kernel work\n"
      "alone for the same bytes, which bounds the cpu columns.\n"
      "Usage: transport_bench [megabytes per run, default 1024] [--no-openssh]\n",
      kRuns);
}
