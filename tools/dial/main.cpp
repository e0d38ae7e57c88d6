// tovira-dial: dials an endpoint id and joins standard input and output to one
// bidirectional stream; made for ssh's ProxyCommand.
//   tovira-dial <endpoint-id> [ip:port] [--alpn tovira-ssh/0] [--limit-ms 20000]
// Without an address the endpoint's own lookup (TOVIRA_RELAY_PEERS) is used.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/stream_copy.hpp"
#include "p2p/endpoint.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace tovira;

namespace {

// Set once a signal asked us to stop (ssh sends SIGHUP to its ProxyCommand
// when the session is over): the connection is closed as done.
bool g_stopping = false;
// Holds the live connection while run copies data, so the signal handler can close it; run clears
// it after closing the connection itself.
std::optional<p2p::Connection> g_conn;

// Returns the exit code: 1 when connecting, opening the stream or reading it fails without a stop
// signal first, otherwise 0. A detached coroutine copies standard input while this loop copies the
// stream to standard output.
awaitable<int> run(std::shared_ptr<p2p::Endpoint> ep, p2p::EndpointId id, std::vector<p2p::AddressHint> hints,
                   std::string alpn, std::chrono::milliseconds limit) {
  auto conn = co_await ep->connect(id, std::move(hints), alpn, limit);
  if (!conn.ok()) {
    fmt::print(stderr, "tovira-dial: connecting to {}: {:#}\n", id, conn.error());
    co_return 1;
  }
  g_conn = *conn;
  // A signal that arrived during the dial found no connection to close, so run stops here without
  // opening a stream.
  if (g_stopping) co_return 0;
  auto stream = co_await conn->open_bi();
  if (!stream.ok()) {
    fmt::print(stderr, "tovira-dial: open_bi: {:#}\n", stream.error());
    co_return 1;
  }
  auto ex = co_await asio::this_coro::executor;
  // These are duplicates of descriptors 0 and 1, so closing these objects leaves the process's own
  // standard input and output open.
  auto in = std::make_shared<asio::posix::stream_descriptor>(ex, ::dup(0));
  asio::posix::stream_descriptor out(ex, ::dup(1));
  auto s = std::make_shared<p2p::Stream>(std::move(*stream));
  // Standard input to the stream, until end of file; then finish the stream.
  asio::co_spawn(ex, tools::copy_into_stream(in, s), asio::detached);
  std::vector<uint8_t> buf(32768);
  int rc = 0;
  for (;;) {
    auto n = co_await s->read(buf);
    if (!n.ok()) {
      // After a stop signal the connection was closed on purpose, so a failed read is the expected
      // end and the exit code stays 0.
      if (!g_stopping) {
        fmt::print(stderr, "tovira-dial: {:#}\n", n.error());
        rc = 1;
      }
      break;
    }
    if (*n == 0) break;
    boost::system::error_code ec;
    co_await asio::async_write(out, asio::buffer(buf.data(), *n), asio::redirect_error(use_awaitable, ec));
    // A failed write to standard output ends the copy without changing the exit code.
    if (ec) break;
  }
  conn->close(0, "done");
  g_conn.reset();
  boost::system::error_code ec;
  // Closing the input ends the pending read in the detached copy, so that coroutine stops as well.
  in->close(ec);
  co_return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"tovira-dial: join stdin/stdout to a stream of a peer"};
  std::string id_text, address, alpn = "tovira-ssh/0";
  int limit_ms = 20000;
  app.add_option("endpoint-id", id_text, "the peer's endpoint id")->required();
  app.add_option("address", address, "the peer's UDP address (ip:port or [ipv6]:port)");
  app.add_option("--alpn", alpn, "protocol identifier");
  app.add_option("--limit-ms", limit_ms, "dial time limit in milliseconds");
  CLI11_PARSE(app, argc, argv);

  // Command-line errors exit with 2; failures at run time exit with 1.
  auto id = p2p::parse_endpoint_id(id_text);
  if (!id.ok()) {
    fmt::print(stderr, "tovira-dial: {:#}\n", id.error());
    return 2;
  }
  std::vector<p2p::AddressHint> hints;
  if (!address.empty()) {
    auto a = p2p::parse_socket_address(address);
    if (!a.ok()) {
      fmt::print(stderr, "tovira-dial: {:#}\n", a.error());
      return 2;
    }
    hints.push_back(p2p::IpSocketHint{*a});
  }
  asio::io_context io;
  auto ep = p2p::Endpoint::bind(io.get_executor(), {});
  if (!ep.ok()) {
    fmt::print(stderr, "tovira-dial: binding the peer-to-peer endpoint: {:#}\n", ep.error());
    return 1;
  }
  int rc = 1;
  asio::signal_set signals(io, SIGHUP, SIGTERM, SIGINT);
  // A hangup, terminate or interrupt closes any connection and shuts the endpoint down, so pending
  // work ends and io.run can return.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    g_stopping = true;
    if (g_conn) g_conn->close(0, "done");
    g_conn.reset();
    (*ep)->shutdown();
  });
  asio::co_spawn(io, run(*ep, *id, std::move(hints), alpn, std::chrono::milliseconds(limit_ms)),
                 [&](std::exception_ptr e, int r) {
                   // An escaped exception counts as failure. Cancelling the signal wait and
                   // shutting the endpoint down removes the remaining work so io.run returns.
                   rc = e ? 1 : r;
                   signals.cancel();
                   (*ep)->shutdown();
                 });
  io.run();
  return rc;
}
