// A small SSH server on the library for end-to-end tests with real clients.
//
//   ssh_test_server [--authorized-keys FILE] [--ca FILE] [--host-key FILE]
//                   [--delay-ms N] [--login-grace-ms N] [--window N] [--threads N]
//
// Logins: a plain key listed in the authorized-keys file (any user), or a
// user certificate signed by the CA key in the --ca file (any user). Session
// channels take exec requests:
//   cat        echoes the channel's data until end of file
//   sink N     reads until end of file (or N bytes) and answers with the
//              SHA-256 of what it read, in hexadecimal, and a line end
//   source N   sends N bytes, byte i being i mod 251
//   stderr T   sends T as extended data of type 1
// each followed by exit status 0, end of file and close. direct-tcpip opens
// to any host are answered by an in-process echo; the host "refuse" is
// refused (connect failed) and the host "slow" is accepted after 1 s.
// Prints "PORT <n>" first, then one "END ..." line per connection.
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"
#include "ssh/server.hpp"
#include "test_server.hpp"

using namespace tovira;
namespace asio = boost::asio;

namespace {

using ssh::testing::read_file;
using ssh::testing::say;

// Logins allowed by the command line: keys read from --authorized-keys and, when --ca is given,
// the key that must have signed a user certificate; with no CA every certificate login is refused.
struct Settings {
  std::vector<keys::PublicKey> authorized;
  std::optional<keys::PublicKey> ca;
};

// Sends exit status 0, end of file and close in that order, ignoring each result so that a failed
// step does not stop the later ones.
asio::awaitable<void> finish(ssh::Channel& ch) {
  (void)co_await ch.send_exit_status(0);
  (void)co_await ch.send_eof();
  (void)co_await ch.close();
}

// Each read's bytes are sent back before the next read, so no more than one 64 KiB buffer is held;
// a failed or zero-length read ends the loop and still finishes the channel, while a failed send
// returns without finishing.
asio::awaitable<void> run_cat(ssh::Channel ch) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await ch.read(buf);
    if (!n.ok() || *n == 0) break;
    if (!(co_await ch.send_data(wire::ByteView(buf.data(), *n))).ok()) co_return;
  }
  co_await finish(ch);
}

// Hashes everything read with SHA-256 until the total reaches the limit or the channel ends; the
// limit is checked before each read, so the last read is hashed whole.
asio::awaitable<void> run_sink(ssh::Channel ch, uint64_t limit) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(65536);
  uint64_t total = 0;
  while (total < limit) {
    auto n = co_await ch.read(buf);
    if (!n.ok() || *n == 0) break;
    EVP_DigestUpdate(md, buf.data(), *n);
    total += *n;
  }
  std::array<uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest.data(), &len);
  EVP_MD_CTX_free(md);
  std::string line = text::hex(digest) + "\n";
  (void)co_await ch.send_data(wire::as_bytes(line));
  co_await finish(ch);
}

asio::awaitable<void> run_source(ssh::Channel ch, uint64_t n) {
  // The block is 251 * 256 = 64256 bytes, a whole number of 251-byte cycles, so every chunk starts
  // at value 0 and byte i of the stream stays i mod 251 across chunks; for n = 70000 the chunks
  // are 64256 and 5744 bytes.
  std::vector<uint8_t> block(251 * 256);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 251);
  uint64_t sent = 0;
  while (sent < n) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(block.size(), n - sent));
    if (!(co_await ch.send_data(wire::ByteView(block.data(), k))).ok()) co_return;
    sent += k;
  }
  co_await finish(ch);
}

asio::awaitable<void> run_stderr(ssh::Channel ch, std::string text) {
  auto writer = ch.extended_writer();
  (void)co_await writer.write(wire::as_bytes(text));
  co_await finish(ch);
}

// Echo for direct-tcpip channels: data is sent back as it comes; end of file, close or a vanished
// peer is answered with end of file and ends the loop, other message kinds are skipped, and the
// channel is closed on every way out.
asio::awaitable<void> run_echo(ssh::Channel ch) {
  for (;;) {
    auto m = co_await ch.next_message();
    using K = ssh::ChannelMessage::Kind;
    if (m.kind == K::Data) {
      if (!(co_await ch.send_data(m.data)).ok()) break;
    } else if (m.kind == K::Eof || m.kind == K::Close || m.kind == K::Gone) {
      (void)co_await ch.send_eof();
      break;
    }
  }
  (void)co_await ch.close();
}

// One handler per connection, so the parked channels of one connection never mix with another's.
class TestHandler : public ssh::Handler {
 public:
  explicit TestHandler(const Settings& s) : settings_(s) {}

  // The user name is ignored: any listed key logs in as any user.
  asio::awaitable<bool> check_key_login(std::string_view, const keys::PublicKey& key) override {
    for (const auto& k : settings_.authorized)
      if (k == key) co_return true;
    co_return false;
  }
  asio::awaitable<bool> check_certificate_login(std::string_view, const keys::Certificate& cert) override {
    // Accepts only when a CA was given, the certificate's signing key equals it and the
    // certificate is a user certificate; the user name is not looked at.
    co_return settings_.ca && cert.signature_key == *settings_.ca && cert.cert_type == keys::kUserCertificate;
  }
  asio::awaitable<ssh::OpenAnswer> park_session_channel(ssh::Session&, ssh::Channel channel) override {
    // Holds the channel under its id until an exec request names it; exec_request then moves it
    // out and erases the entry.
    parked_[channel.id()] = std::move(channel);
    co_return ssh::OpenAnswer::accept();
  }
  asio::awaitable<Status> exec_request(ssh::Session& s, uint32_t id, wire::Bytes command) override {
    auto it = parked_.find(id);
    // An exec on an id that was never parked, or whose channel was already taken by an earlier
    // exec, is answered with channel failure.
    if (it == parked_.end()) co_return co_await s.channel_failure(id);
    ssh::Channel ch = std::move(it->second);
    parked_.erase(it);
    std::string cmd(wire::as_text(command));
    // Splits at the first space: "sink 100" gives word "sink" and arg "100"; "cat" has no space,
    // so find gives npos, word is the whole command and arg is empty.
    std::string word = cmd.substr(0, cmd.find(' '));
    std::string arg = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : "";
    if (word != "cat" && word != "sink" && word != "source" && word != "stderr")
      co_return co_await s.channel_failure(id);
    // Success is sent before any worker is spawned, so the answer precedes anything the worker
    // writes.
    TV_CO_CHECK(co_await s.channel_success(id));
    auto ex = s.executor();
    if (word == "cat") {
      asio::co_spawn(ex, run_cat(std::move(ch)), asio::detached);
    } else if (word == "sink") {
      // No argument means no byte limit: sink then reads until end of file.
      uint64_t limit = arg.empty() ? UINT64_MAX : std::stoull(arg);
      asio::co_spawn(ex, run_sink(std::move(ch), limit), asio::detached);
    } else if (word == "source") {
      asio::co_spawn(ex, run_source(std::move(ch), std::stoull(arg)), asio::detached);
    } else {
      asio::co_spawn(ex, run_stderr(std::move(ch), std::move(arg)), asio::detached);
    }
    co_return ok_status();
  }
  asio::awaitable<ssh::OpenAnswer> open_forward_channel(ssh::Session& s, ssh::Channel channel,
                                                        ssh::ForwardRequest req) override {
    if (req.host == "refuse") co_return ssh::OpenAnswer::refuse(ssh::OpenFailure::connect_failed);
    if (req.host == "slow") {
      // The 1 s wait runs inside the open handler, so the open answer itself is delayed.
      asio::steady_timer t(s.executor(), std::chrono::seconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    asio::co_spawn(s.executor(), run_echo(std::move(channel)), asio::detached);
    co_return ssh::OpenAnswer::accept();
  }

 private:
  // Refers to main's Settings, which outlives the io_context's run and so every connection.
  const Settings& settings_;
  std::map<uint32_t, ssh::Channel> parked_;
};

asio::awaitable<void> accept_loop(asio::io_context& io, asio::ip::tcp::acceptor& acc,
                                  std::shared_ptr<const ssh::ServerConfig> cfg, const Settings& settings) {
  for (;;) {
    // A new strand per connection: its handler calls run one at a time, while different
    // connections can run on different pool threads.
    auto strand = asio::make_strand(io);
    auto sock = co_await acc.async_accept(strand, asio::use_awaitable);
    auto ex = sock.get_executor();
    // The lambda captures nothing and takes its values as parameters, so they live in the
    // coroutine frame; captures would dangle once the temporary lambda is gone.
    asio::co_spawn(
        ex,
        [](asio::ip::tcp::socket sock, std::shared_ptr<const ssh::ServerConfig> cfg,
           const Settings& settings) -> asio::awaitable<void> {
          auto handler = std::make_unique<TestHandler>(settings);
          Status s = co_await ssh::serve_connection(std::move(sock), cfg, std::move(handler));
          // One END line per connection, from whichever thread ran it; say keeps the lines whole.
          say(s.ok() ? "END ok" : "END error " + s.error().alternate());
        }(std::move(sock), cfg, settings),
        asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = std::make_shared<ssh::ServerConfig>();
  Settings settings;
  unsigned threads = 2;
  // Options may come in any order and repeat; an unknown one exits with status 2, a key that does
  // not parse with status 1.
  for (ssh::testing::Args args(argc, argv); args.next();) {
    const std::string& a = args.name;
    if (a == "--authorized-keys") {
      std::istringstream lines(read_file(args.value()));
      // One OpenSSH public key per line; blank lines are skipped and the first bad line ends the
      // program.
      for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        auto key = keys::PublicKey::from_openssh_text(line);
        if (!key.ok()) {
          std::fprintf(stderr, "authorized key: %s\n", key.error().alternate().c_str());
          return 1;
        }
        settings.authorized.push_back(*key);
      }
    } else if (a == "--ca") {
      auto key = keys::PublicKey::from_openssh_text(read_file(args.value()));
      if (!key.ok()) {
        std::fprintf(stderr, "ca key: %s\n", key.error().alternate().c_str());
        return 1;
      }
      settings.ca = *key;
    } else if (a == "--host-key") {
      if (!ssh::testing::add_host_key(*cfg, args.value())) return 1;
    } else if (a == "--delay-ms") {
      cfg->auth_rejection_delay = std::chrono::milliseconds(std::stoll(args.value()));
    } else if (a == "--login-grace-ms") {
      cfg->login_grace_time = std::chrono::milliseconds(std::stoll(args.value()));
    } else if (a == "--window") {
      cfg->channel_window = static_cast<uint32_t>(std::stoul(args.value()));
    } else if (a == "--threads") {
      threads = static_cast<unsigned>(std::stoul(args.value()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!ssh::testing::ensure_host_key(*cfg)) return 1;
  asio::io_context io(static_cast<int>(threads));
  auto acc = ssh::testing::announced_listener(io);
  asio::co_spawn(io, accept_loop(io, acc, cfg, settings), asio::detached);
  std::vector<std::thread> pool;
  // threads - 1 extra threads plus the main thread run the same io_context; with --threads 1 only
  // the main thread does.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
