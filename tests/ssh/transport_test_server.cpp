// A test server around the transport: after the key exchange it accepts the
// "ssh-userauth" service, answers authentication requests with a failure
// naming "publickey" (or, with --accept-none, accepts the "none" method), and
// echoes the data of one session channel back. Each connection's end is
// printed on standard output as "END clean", "END error <kind>: <text>" or
// "END ok", each followed by " kex=<completed key exchanges>", after
// "KEX <algorithms>" once the handshake is done. An "exec" request for the
// command "order" makes several coroutines write numbered lines ("0\n",
// "1\n", ...) on the channel at once, numbered in the order of their write
// calls, then end the channel. An "exec" of "stall" makes the server stop
// reading, so that only the transport's time limits can end the session.
//
//   transport_test_server --host-key FILE [--host-key FILE]... [--accept-none]
//       [--rekey-bytes N] [--inactivity-ms N] [--max-packet N] [--cipher NAME]
//       [--mac NAME] [--kex NAME]
// Listens on 127.0.0.1 port 0 and prints "PORT <n>" first.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "keys/keys.hpp"
#include "ssh/transport.hpp"
#include "test_server.hpp"

using namespace tovira;
namespace asio = boost::asio;

namespace {

bool g_accept_none = false;
constexpr uint32_t kWindow = 128 * 1024;  // small, so a transfer spans many key exchanges

using ssh::testing::say;

std::string kind_name(const Error& e) {
  for (auto k : {ssh::TransportErrc::disconnected, ssh::TransportErrc::closed, ssh::TransportErrc::timeout,
                 ssh::TransportErrc::bad_version, ssh::TransportErrc::no_common_algorithm,
                 ssh::TransportErrc::kex_failed, ssh::TransportErrc::mac_failure, ssh::TransportErrc::protocol_error,
                 ssh::TransportErrc::io_error, ssh::TransportErrc::local_disconnect})
    if (ssh::is_transport_error(e, k)) return ssh::make_error_code(k).message();
  return "other";
}

struct Channel {
  bool open = false, eof = false, closed = false;
  uint32_t peer_id = 0;
  uint64_t window = 0;
  uint32_t max_packet = 0;
  std::string pending;
};

// The writers of an "order" run; the session waits for them before it ends.
struct OrderRun {
  explicit OrderRun(const asio::any_io_executor& ex) : finished(ex) {
    finished.expires_at(asio::steady_timer::time_point::max());
  }
  uint32_t next = 0;
  int active = 0;
  asio::steady_timer finished;
};
constexpr int kOrderWriters = 4;
constexpr uint32_t kOrderLines = 250;  // per writer

asio::awaitable<void> order_writer(ssh::Transport& t, uint32_t peer_id, OrderRun& run) {
  for (uint32_t i = 0; i < kOrderLines; ++i) {
    std::string line = std::to_string(run.next++) + "\n";
    wire::Writer w;
    w.u8(94).u32(peer_id).string(line);
    if (!(co_await t.write_packet(w.bytes())).ok()) break;
  }
  if (--run.active == 0) {
    wire::Writer e;
    e.u8(96).u32(peer_id);
    (void)co_await t.write_packet(e.bytes());
    wire::Writer c;
    c.u8(97).u32(peer_id);
    (void)co_await t.write_packet(c.bytes());
    run.finished.cancel();
  }
}

asio::awaitable<Status> send(ssh::Transport& t, wire::Writer w) {
  co_return co_await t.write_packet(w.bytes());
}

asio::awaitable<Status> flush(ssh::Transport& t, Channel& ch) {
  while (!ch.pending.empty() && ch.window > 0) {
    size_t n = std::min<size_t>({ch.pending.size(), size_t(ch.window), size_t(ch.max_packet)});
    wire::Writer w;
    w.u8(94).u32(ch.peer_id).string(std::string_view(ch.pending).substr(0, n));
    TV_CO_CHECK(co_await send(t, std::move(w)));
    ch.pending.erase(0, n);
    ch.window -= n;
  }
  if (ch.eof && ch.pending.empty() && !ch.closed) {
    wire::Writer e;
    e.u8(96).u32(ch.peer_id);
    TV_CO_CHECK(co_await send(t, std::move(e)));
    wire::Writer c;
    c.u8(97).u32(ch.peer_id);
    TV_CO_CHECK(co_await send(t, std::move(c)));
    ch.closed = true;
  }
  co_return ok_status();
}

// Stops reading for good: only the transport's own time limits end the
// session now, and the end is learnt from the transport's end callback.
asio::awaitable<Status> stall(ssh::Transport& t) {
  asio::steady_timer wake(t.get_executor(), asio::steady_timer::time_point::max());
  auto ended = std::make_shared<std::optional<Error>>();
  t.on_end([ended, &wake](const Error& e) {
    *ended = e;
    wake.cancel();
  });
  while (!*ended) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return **ended;
}

asio::awaitable<Status> serve(ssh::Transport& t, OrderRun& run) {
  TV_CO_CHECK(co_await t.handshake());
  const auto& a = t.algorithms();
  say("KEX " + a.kex + " " + a.host_key + " " + a.cipher_c2s + " " + a.mac_c2s + (t.strict_kex() ? " strict" : ""));
  Channel ch;
  for (;;) {
    TV_CO_TRY(wire::Bytes p, co_await t.read_packet());
    wire::Reader r(p);
    uint8_t type = *r.u8();
    switch (type) {
      case 5: {
        auto name = r.text().value_or("");
        if (name != "ssh-userauth") {
          co_await t.disconnect(ssh::DisconnectReason::service_not_available, "service not available");
          co_return ok_status();
        }
        wire::Writer w;
        w.u8(6).string(name);
        TV_CO_CHECK(co_await send(t, std::move(w)));
        break;
      }
      case 50: {
        r.text();
        r.text();
        auto method = r.text().value_or("");
        wire::Writer w;
        if (g_accept_none && method == "none") {
          w.u8(52);
        } else {
          std::vector<std::string> methods = {"publickey"};
          w.u8(51).name_list(methods).boolean(false);
        }
        TV_CO_CHECK(co_await send(t, std::move(w)));
        break;
      }
      case 80: {  // global request
        r.text();
        if (r.boolean().value_or(false)) {
          wire::Writer w;
          w.u8(82);
          TV_CO_CHECK(co_await send(t, std::move(w)));
        }
        break;
      }
      case 90: {  // channel open
        r.text();
        ch.peer_id = r.u32().value_or(0);
        ch.window = r.u32().value_or(0);
        ch.max_packet = std::max<uint32_t>(1, r.u32().value_or(0));
        ch.open = true;
        wire::Writer w;
        w.u8(91).u32(ch.peer_id).u32(0).u32(kWindow).u32(32768);
        TV_CO_CHECK(co_await send(t, std::move(w)));
        break;
      }
      case 93: {  // window adjust
        r.u32();
        ch.window += r.u32().value_or(0);
        TV_CO_CHECK(co_await flush(t, ch));
        break;
      }
      case 94: {  // data
        r.u32();
        auto data = r.text().value_or("");
        ch.pending.append(data);
        wire::Writer adjust;  // give the window back at once, so data keeps flowing in small steps
        adjust.u8(93).u32(ch.peer_id).u32(static_cast<uint32_t>(data.size()));
        TV_CO_CHECK(co_await send(t, std::move(adjust)));
        TV_CO_CHECK(co_await flush(t, ch));
        break;
      }
      case 96:  // eof
        ch.eof = true;
        TV_CO_CHECK(co_await flush(t, ch));
        break;
      case 97:  // close
        if (!ch.closed) {
          wire::Writer c;
          c.u8(97).u32(ch.peer_id);
          TV_CO_CHECK(co_await send(t, std::move(c)));
          ch.closed = true;
        }
        break;
      case 98: {  // channel request
        r.u32();
        auto name = r.text().value_or("");
        if (r.boolean().value_or(false)) {
          wire::Writer w;
          w.u8(99).u32(ch.peer_id);
          TV_CO_CHECK(co_await send(t, std::move(w)));
        }
        const std::string_view command = name == "exec" ? r.text().value_or("") : std::string_view{};
        if (command == "order" && run.active == 0) {
          ch.closed = true;
          run.active = kOrderWriters;
          for (int i = 0; i < kOrderWriters; ++i)
            asio::co_spawn(t.get_executor(), order_writer(t, ch.peer_id, run), asio::detached);
        }
        if (command == "stall") co_return co_await stall(t);
        break;
      }
      default:
        TV_CO_CHECK(co_await t.send_unimplemented(t.last_read_sequence()));
    }
  }
}

asio::awaitable<void> session(asio::ip::tcp::socket sock, std::shared_ptr<const ssh::ServerConfig> cfg) {
  ssh::Transport t(std::move(sock), cfg);
  OrderRun run(t.get_executor());
  Status st = co_await serve(t, run);
  if (run.active > 0) {
    t.close();
    co_await run.finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::string kex = " kex=" + std::to_string(t.kex_count());
  if (st.ok()) {
    say("END ok" + kex);
  } else if (ssh::is_clean_disconnect(st.error())) {
    say("END clean" + kex);
  } else {
    say("END error " + kind_name(st.error()) + ": " + st.error().alternate() + kex);
  }
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acc, std::shared_ptr<const ssh::ServerConfig> cfg) {
  for (;;) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    asio::co_spawn(acc.get_executor(), session(std::move(sock), cfg), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto cfg = std::make_shared<ssh::ServerConfig>();
  for (ssh::testing::Args args(argc, argv); args.next();) {
    const std::string& a = args.name;
    if (a == "--host-key") {
      if (!ssh::testing::add_host_key(*cfg, args.value())) return 1;
    } else if (a == "--accept-none") {
      g_accept_none = true;
    } else if (a == "--rekey-bytes") {
      cfg->rekey_bytes = std::stoull(args.value());
    } else if (a == "--inactivity-ms") {
      cfg->inactivity_timeout = std::chrono::milliseconds(std::stoll(args.value()));
    } else if (a == "--version-ms") {
      cfg->version_timeout = std::chrono::milliseconds(std::stoll(args.value()));
    } else if (a == "--max-packet") {
      cfg->max_packet_length = std::stoull(args.value());
    } else if (a == "--cipher") {
      cfg->ciphers.push_back(args.value());
    } else if (a == "--mac") {
      cfg->macs.push_back(args.value());
    } else if (a == "--kex") {
      cfg->kex_algorithms.push_back(args.value());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!ssh::testing::ensure_host_key(*cfg)) return 1;
  asio::io_context io(1);
  auto acc = ssh::testing::announced_listener(io);
  asio::co_spawn(io, accept_loop(acc, cfg), asio::detached);
  io.run();
}
