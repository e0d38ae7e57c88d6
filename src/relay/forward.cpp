/*
 * Carries one SSH direct-tcpip channel to a machine over a peer-to-peer connection. The handler's
 * forward hook checks that the target was proven by a login certificate and takes a connection
 * slot. It then dials the machine and opens a bidirectional stream; only when all of that succeeds
 * does it spawn a detached pump and accept the channel. The pump joins two directional copies with
 * &&, and they share a ForwardStop, so whichever side ends first closes both the channel and the
 * connection.
 */
#include "relay/forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "relay/banner.hpp"
#include "relay/handler.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace tovira::relay {

namespace {

// Shared by the two directions of one forward: the first to end stops both.
struct ForwardStop {
  // These are references into the pump's frame; they stay valid because pump_forward awaits both
  // directions before it returns.
  ssh::Channel& channel;
  p2p::Connection& connection;
  bool stopped = false;

  // Closing the channel and the connection wakes the other direction, which
  // then sees `stopped` and leaves without touching either side again.
  asio::awaitable<void> stop() {
    // Only the first caller closes anything; a later call from the other direction returns at
    // once, so the closing runs once per forward.
    if (stopped) co_return;
    stopped = true;
    (void)co_await channel.close();
    connection.close(0, "done");
  }
};

// Client to machine. Data is written from the message itself, uncopied.
asio::awaitable<void> channel_to_stream(ForwardStop& stop, p2p::Stream& stream) {
  for (;;) {
    ssh::ChannelMessage m = co_await stop.channel.next_message();
    // While this direction was suspended, the other one may have stopped the forward; checking
    // after each await keeps this loop from touching a closed side.
    if (stop.stopped) co_return;
    switch (m.kind) {
      case ssh::ChannelMessage::Kind::Data: {
        Status s = co_await stream.write_all(std::span<const uint8_t>(m.data.data(), m.data.size()));
        if (stop.stopped) co_return;
        if (!s.ok()) {
          co_await stop.stop();
          co_return;
        }
        break;
      }
      case ssh::ChannelMessage::Kind::Eof:
      case ssh::ChannelMessage::Kind::Close:
      case ssh::ChannelMessage::Kind::Gone:
        (void)co_await stream.finish();
        co_await stop.stop();
        co_return;
      default:
        // Extended data, requests and the like mean nothing to the machine.
        break;
    }
  }
}

// Machine to client, through the forward's one buffer.
asio::awaitable<void> stream_to_channel(ForwardStop& stop, p2p::Stream& stream, std::vector<uint8_t>& buffer) {
  for (;;) {
    auto got = co_await stream.read(buffer);
    if (stop.stopped) co_return;
    // A failed read and a zero-byte read both count as the machine's end: the client gets an EOF,
    // then both sides are closed.
    if (!got.ok() || *got == 0) {
      (void)co_await stop.channel.send_eof();
      co_await stop.stop();
      co_return;
    }
    Status s = co_await stop.channel.send_data(wire::ByteView(buffer.data(), *got));
    if (stop.stopped) co_return;
    if (!s.ok()) {
      co_await stop.stop();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> pump_forward(ssh::Channel channel, p2p::Connection connection, p2p::Stream stream,
                                   std::optional<asio::ip::tcp::endpoint> peer, std::string daemon) {
  // One buffer of kForwardBuffer bytes serves the downstream direction for the forward's whole
  // life.
  std::vector<uint8_t> buffer(kForwardBuffer);
  ForwardStop stop{channel, connection};
  auto up = channel_to_stream(stop, stream);
  auto down = stream_to_channel(stop, stream, buffer);
  // && waits for both directions; each one leaves only after stopping the forward or seeing it
  // stopped, so the log line comes after both have ended.
  auto both = std::move(up) && std::move(down);
  co_await std::move(both);
  TV_INFO(log::kRelay, "{}: forward to {} closed", peer_text(peer), text::escape_controls(daemon));
}

asio::awaitable<ssh::OpenAnswer> RelayHandler::open_forward_channel(ssh::Session& session, ssh::Channel channel,
                                                                    ssh::ForwardRequest request) {
  using ssh::OpenAnswer;
  using ssh::OpenFailure;
  drop_ended_parked();
  const std::string host = text::utf8_lossy(request.host);
  const std::string daemon = text::to_lower(text::trim_white_space(host));

  // Only daemons named by a certificate accepted earlier on this connection may be reached; the
  // host is trimmed and lower-cased first, so case and blanks do not change the lookup.
  if (!proven_.contains(daemon)) {
    TV_WARN(log::kRelay, "{}: refused forward to {}:{} (not proven by certificate)", peer_log(),
            text::escape_controls(daemon), request.port);
    co_return OpenAnswer::refuse(OpenFailure::administratively_prohibited);
  }
  // The slot limits concurrent forwards per source IP and overall, using the per_ip and max_conns
  // values from the relay state.
  if (!slots_.acquire()) co_return OpenAnswer::refuse(OpenFailure::resource_shortage);

  auto id = p2p::parse_endpoint_id(daemon);
  if (!id.ok()) co_return OpenAnswer::refuse(OpenFailure::connect_failed);

  std::vector<p2p::AddressHint> no_hints;
  auto connection = co_await state_.endpoint->connect(*id, std::move(no_hints), kForwardAlpn,
                                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          kForwardDialLimit));
  if (!connection.ok()) {
    // A timeout and any other dial failure are logged in two different wrapped forms,
    // Err(Elapsed(...)) and Ok(Err(...)).
    const bool timed_out = connection.error().code() == std::errc::timed_out;
    TV_WARN(log::kRelay, "{}: connecting to {} failed: {}", peer_log(), text::escape_controls(daemon),
            text::escape_controls(timed_out ? fmt::format("Err(Elapsed({:#}))", connection.error())
                                             : fmt::format("Ok(Err({:#}))", connection.error())));
    co_return OpenAnswer::refuse(OpenFailure::connect_failed);
  }

  auto stream = co_await connection->open_bi();
  if (!stream.ok()) {
    TV_WARN(log::kRelay, "open_bi: {}", text::escape_controls(stream.error().text()));
    co_return OpenAnswer::refuse(OpenFailure::connect_failed);
  }

  TV_INFO(log::kRelay, "{}: forwarding to {}", peer_log(), text::escape_controls(daemon));
  // Sends on the channel wait for the confirmation, which goes out when this returns.
  asio::co_spawn(session.executor(),
                 pump_forward(std::move(channel), std::move(*connection), std::move(*stream), peer_, daemon),
                 asio::detached);
  co_return OpenAnswer::accept();
}

}  // namespace tovira::relay
