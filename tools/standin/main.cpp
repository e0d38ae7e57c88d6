// tovira-standin: a test stand-in for a machine of the network. It keeps an
// Ed25519 key file (OpenSSH format), accepts QUIC connections, and serves
// "tovira-ssh/0" by running `sshd -i` on each stream with a temporary
// configuration that trusts user certificates signed by its own key.
//
// First line on standard output: "<endpoint-id> <ip:port>"; then one line
// "closed <peer-id> <protocol>: ..." for each connection that ends, and one
// line "enroll request <n>" for each certificate request on "tovira/0".
//
// For tests of the forward itself, `--streams echo` or `--streams flood` serves
// "tovira-ssh/0" streams without sshd: echo writes every byte back; flood
// sends the bytes 0, 1, ..., 255 over and over until the stream fails. Both
// print "stream ended after <n> bytes" when the peer finishes its side (n:
// the bytes received), or "stream failed after <n> bytes" when a read fails.
//
// `--fault` picks a faulty answer on "tovira/0"; `--rejected-reason`,
// `--error-message`, `--key-id` and `--extra-config` put texts of the test's
// choosing into the answers, as a hostile machine would.
//
// `tovira-standin --key K enroll --address IP:PORT` prints a token for the
// machine of key K and exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <pwd.h>

#include "base/clock.hpp"
#include "common/stream_copy.hpp"
#include "p2p/endpoint.hpp"
#include "standin/enroll_side.hpp"
#include "standin/keyfile.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace tovira;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

struct SshdSetup {
  std::filesystem::path dir;
  std::filesystem::path config;
};

Result<SshdSetup> prepare_sshd(const p2p::EndpointId& id) {
  char tmpl[] = "/tmp/tovira-standin.XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::from_errno(errno).context("creating a temporary directory");
  SshdSetup s{tmpl, std::filesystem::path(tmpl) / "sshd_config"};
  auto host_key = s.dir / "host_ed25519";
  std::string cmd = fmt::format("ssh-keygen -q -t ed25519 -N '' -C standin-host -f '{}' </dev/null >/dev/null", host_key.string());
  if (std::system(cmd.c_str()) != 0) return Error("ssh-keygen could not make a host key");
  {
    std::ofstream ca(s.dir / "ca.pub");
    ca << standin::openssh_public_line(id, "tovira-standin") << "\n";
  }
  std::ofstream cfg(s.config);
  cfg << "HostKey " << host_key.string() << "\n"
      << "TrustedUserCAKeys " << (s.dir / "ca.pub").string() << "\n"
      << "AuthorizedPrincipalsFile none\n"  // the certificate's principals must name the user
      << "AuthorizedKeysFile none\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "UsePAM no\n"
      << "StrictModes no\n"
      << "PidFile none\n"
      << "LogLevel ERROR\n";
  if (!cfg) return Error("writing the sshd configuration");
  // sshd refuses to start without its privilege-separation directory.
  ::mkdir("/run/sshd", 0755);
  return s;
}

using Local = asio::local::stream_protocol::socket;

// Copies the stream into sshd's input until the stream ends, then ends that input.
awaitable<void> pump_from_stream(std::shared_ptr<p2p::Stream> from, std::shared_ptr<Local> to) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await from->read(buf);
    if (!n.ok() || *n == 0) break;
    boost::system::error_code ec;
    co_await asio::async_write(*to, asio::buffer(buf.data(), *n), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ec;
  to->shutdown(Local::shutdown_send, ec);
}

// Runs `sshd -i` with one end of a socket pair as its standard input and
// output (as inetd would hand it a connection), copying the stream to and
// from the other end.
awaitable<void> run_sshd_on(p2p::Stream stream, std::string config) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) co_return;
  // Buffers as large as a loopback TCP connection's grow to, so that sshd
  // is not held up by a small pipe between the two.
  for (int fd : sv) {
    int size = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(sv[1], 0);
    ::dup2(sv[1], 1);
    ::execl(kSshd, "sshd", "-i", "-f", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_shared<Local>(ex);
  boost::system::error_code ec;
  child->assign(asio::local::stream_protocol(), sv[0], ec);
  if (ec) {
    ::close(sv[0]);
  } else {
    auto s = std::make_shared<p2p::Stream>(std::move(stream));
    asio::co_spawn(ex, pump_from_stream(s, child), asio::detached);
    co_await tools::copy_into_stream(child, s);  // sshd's output
    // sshd closed its output: the session is over.
    child->close(ec);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// How a "tovira-ssh/0" stream is served.
enum class StreamMode { Sshd, Echo, Flood };

void report_stream_end(bool finished, uint64_t received) {
  fmt::print("stream {} after {} bytes\n", finished ? "ended" : "failed", received);
  std::fflush(stdout);
}

// Writes every byte read back on the stream; finishes once the peer has.
awaitable<void> echo_stream(p2p::Stream stream) {
  std::vector<uint8_t> buf(32768);
  uint64_t received = 0;
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n.ok() || *n == 0) {
      report_stream_end(n.ok(), received);
      if (n.ok()) (void)co_await stream.finish();
      co_return;
    }
    received += *n;
    if (!(co_await stream.write_all(std::span(buf.data(), *n))).ok()) co_return;
  }
}

// Sends the byte pattern 0..255 until a write fails.
awaitable<void> flood_writer(std::shared_ptr<p2p::Stream> stream) {
  std::vector<uint8_t> chunk(32768);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i);
  for (;;) {
    Status s = co_await stream->write_all(chunk);
    if (!s.ok()) co_return;
  }
}

// Floods the stream while counting what the peer sends.
awaitable<void> flood_stream(p2p::Stream stream) {
  auto s = std::make_shared<p2p::Stream>(std::move(stream));
  asio::co_spawn(co_await asio::this_coro::executor, flood_writer(s), asio::detached);
  std::vector<uint8_t> buf(32768);
  uint64_t received = 0;
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n.ok() || *n == 0) {
      report_stream_end(n.ok(), received);
      co_return;
    }
    received += *n;
  }
}

using Handler = std::function<awaitable<void>(p2p::Connection)>;

// One line per ended connection, for tests to check how the dialler closed it.
void report_closed(const p2p::Connection& conn) {
  auto pc = conn.peer_close();
  if (pc && pc->application)
    fmt::print("closed {} {}: code {} reason \"{}\"\n", conn.remote_id(), conn.alpn(), pc->code, pc->reason);
  else
    fmt::print("closed {} {}: no application close\n", conn.remote_id(), conn.alpn());
  std::fflush(stdout);
}

awaitable<void> serve_enroll(std::shared_ptr<standin::EnrollService> service, p2p::Connection conn) {
  auto served = service->serve(conn);
  co_await std::move(served);
  report_closed(conn);
}

std::string current_user() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "root";
}

std::string read_first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

awaitable<void> serve_ssh(p2p::Connection conn, std::string config, StreamMode mode) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s.ok()) break;
    auto ex = co_await asio::this_coro::executor;
    switch (mode) {
      case StreamMode::Sshd:
        asio::co_spawn(ex, run_sshd_on(std::move(*s), config), asio::detached);
        break;
      case StreamMode::Echo:
        asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
        break;
      case StreamMode::Flood:
        asio::co_spawn(ex, flood_stream(std::move(*s)), asio::detached);
        break;
    }
  }
  co_await conn.wait_closed();
  report_closed(conn);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"tovira-standin: a test stand-in for a machine"};
  std::string key_path = "standin_ed25519";
  std::string listen = "127.0.0.1:0";
  app.add_option("--key", key_path, "identity key file (OpenSSH format; created when missing)");
  app.add_option("--listen", listen, "UDP address to listen on");
  std::string fault_name = "none";
  std::string hostname = "standin.example";
  app.add_option("--fault", fault_name,
                 "tovira/0 fault: none, rejected, error, unexpected, oversize, undecodable, silence, close-early, "
                 "preamble");
  app.add_option("--hostname", hostname, "hostname reported to the relay");
  // Chosen texts of a hostile machine (see EnrollOptions).
  std::optional<std::string> rejected_reason, error_message, key_id;
  std::string extra_config;
  app.add_option("--rejected-reason", rejected_reason, "the reason of the rejected fault");
  app.add_option("--error-message", error_message, "the message of the error fault");
  app.add_option("--key-id", key_id, "the key id reported in place of the request's label");
  app.add_option("--extra-config", extra_config, "text appended to the ssh_config fragment");
  size_t config_bytes = 0, piece_bytes = 0;
  int64_t piece_pause_ms = 0;
  app.add_option("--reply-config-bytes", config_bytes,
                 "tovira/0: pad the ssh_config of the reply with comment lines to at least this many bytes");
  app.add_option("--reply-piece-bytes", piece_bytes,
                 "tovira/0: write each reply frame in pieces of this many bytes, pausing after each");
  app.add_option("--reply-pause-ms", piece_pause_ms, "tovira/0: the pause after each piece, in milliseconds");
  const std::map<std::string, StreamMode> stream_modes{
      {"sshd", StreamMode::Sshd}, {"echo", StreamMode::Echo}, {"flood", StreamMode::Flood}};
  std::string stream_mode_name = "sshd";
  app.add_option("--streams", stream_mode_name,
                 "how tovira-ssh/0 streams are served, for tests of the forward: sshd (sshd -i), echo (every "
                 "byte back) or flood (the bytes 0..255 repeated until the stream fails)")
      ->check(CLI::IsMember({"sshd", "echo", "flood"}));
  auto* enroll_cmd = app.add_subcommand("enroll", "print an enrollment token and exit");
  std::string token_address;
  std::string role_name = "read-write";
  int64_t expires_in = 3600;
  enroll_cmd->add_option("--address", token_address, "the stand-in's UDP address as given in the token")->required();
  enroll_cmd->add_option("--role", role_name, "read-write or read-only");
  enroll_cmd->add_option("--expires-in", expires_in, "seconds until the token expires (negative: already expired)");
  CLI11_PARSE(app, argc, argv);
  const StreamMode stream_mode = stream_modes.at(stream_mode_name);
  auto fault = standin::parse_fault(fault_name);
  if (!fault) {
    fmt::print(stderr, "Error: unknown fault {}\n", fault_name);
    return 2;
  }

  auto key = standin::load_or_create_key(key_path);
  if (!key.ok()) {
    fmt::print(stderr, "Error: {:#}\n", key.error());
    return 1;
  }
  auto addr = p2p::parse_socket_address(listen, true);
  if (!addr.ok()) {
    fmt::print(stderr, "Error: {:#}\n", addr.error());
    return 1;
  }
  auto id = key->public_id().value();
  if (enroll_cmd->parsed()) {
    auto at = p2p::parse_socket_address(token_address);
    if (!at.ok()) {
      fmt::print(stderr, "Error: {:#}\n", at.error());
      return 1;
    }
    const auto now = static_cast<int64_t>(unix_now().value_or(0));
    const auto role = role_name == "read-only" ? proto::Role::ReadOnly : proto::Role::ReadWrite;
    fmt::print("{}\n", standin::make_token(*key, *at, role, static_cast<uint64_t>(std::max<int64_t>(0, now + expires_in))));
    return 0;
  }
  auto sshd = prepare_sshd(id);
  if (!sshd.ok()) {
    fmt::print(stderr, "Error: {:#}\n", sshd.error());
    return 1;
  }

  asio::io_context io;
  // Protocol identifier -> what runs a connection of it. The enrollment
  // protocol plugs in here next to the SSH one.
  std::map<std::string, Handler> handlers;
  handlers["tovira-ssh/0"] = [config = sshd->config.string(), stream_mode](p2p::Connection c) {
    return serve_ssh(std::move(c), config, stream_mode);
  };
  standin::EnrollOptions enroll_opts;
  enroll_opts.hostname = hostname;
  enroll_opts.principal = current_user();
  enroll_opts.known_hosts = fmt::format("{} {}", id, read_first_line(sshd->dir / "host_ed25519.pub"));
  enroll_opts.fault = *fault;
  if (rejected_reason) enroll_opts.rejected_reason = *rejected_reason;
  if (error_message) enroll_opts.error_message = *error_message;
  enroll_opts.key_id = key_id;
  enroll_opts.extra_config = extra_config;
  enroll_opts.config_bytes = config_bytes;
  enroll_opts.piece_bytes = piece_bytes;
  enroll_opts.piece_pause = std::chrono::milliseconds(std::max<int64_t>(0, piece_pause_ms));
  auto enroll_service = std::make_shared<standin::EnrollService>(*key, enroll_opts);
  enroll_service->on_request = [](uint64_t n, const auto&, const auto&) {
    fmt::print("enroll request {}\n", n);
    std::fflush(stdout);
  };
  handlers[std::string(standin::kEnrollAlpn)] = [enroll_service](p2p::Connection c) {
    return serve_enroll(enroll_service, std::move(c));
  };

  p2p::BindOptions opts;
  opts.secret_key = *key;
  opts.listen = *addr;
  opts.record_peer_close = true;
  for (auto& [alpn, h] : handlers) opts.alpns.push_back(alpn);
  opts.on_accept = [&](p2p::Connection c) {
    auto it = handlers.find(c.alpn());
    // On the connection's home, so its stream operations need no hand-over.
    auto home = c.executor();
    if (it != handlers.end()) asio::co_spawn(home, it->second(std::move(c)), asio::detached);
  };
  auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(opts));
  if (!ep.ok()) {
    fmt::print(stderr, "Error: binding the peer-to-peer endpoint: {:#}\n", ep.error());
    return 1;
  }
  fmt::print("{} {}\n", id, p2p::format_socket_address((*ep)->local_addresses().at(0)));
  std::fflush(stdout);

  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](auto, int) {
    (*ep)->shutdown();
    io.stop();
  });
  io.run();
  std::error_code ec;
  std::filesystem::remove_all(sshd->dir, ec);
  return 0;
}
