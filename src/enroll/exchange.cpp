/*
 * Carries out one enrollment exchange with a machine over a peer-to-peer connection. The token
 * text is parsed and checked for expiry, and its address list becomes connection hints. A
 * bidirectional stream then carries a hello frame followed by a certificate request. Replies are
 * read in chunks under a per-read time limit, split into frames, decoded and judged one by one
 * until one of them ends the attempt. timed_read and the detached read task share a Reader on one
 * strand, so its result, flag and timer are touched by one side at a time.
 */
#include "enroll/exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <type_traits>

#include "base/async.hpp"
#include "enroll/token.hpp"
#include "p2p/endpoint.hpp"

namespace tovira::enroll {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Keeps the token's address order: a relay becomes a relay hint, an IP socket becomes a UDP
// endpoint of its own family, and any other alternative is read as a custom transport.
std::vector<p2p::AddressHint> address_hints(const EnrollToken& token) {
  std::vector<p2p::AddressHint> hints;
  for (const auto& a : token.addrs) {
    if (const auto* relay = std::get_if<RelayServer>(&a)) {
      hints.push_back(p2p::RelayServerHint{relay->url});
    } else if (const auto* ip = std::get_if<IpSocket>(&a)) {
      asio::ip::udp::endpoint ep;
      if (const auto* v4 = std::get_if<SocketV4>(&ip->addr))
        ep = {asio::ip::address_v4(v4->ip), v4->port};
      else {
        // Any socket that is not V4 is taken as V6.
        const auto& v6 = std::get<SocketV6>(ip->addr);
        ep = {asio::ip::address_v6(v6.ip), v6.port};
      }
      hints.push_back(p2p::IpSocketHint{ep});
    } else {
      const auto& custom = std::get<CustomTransport>(a);
      hints.push_back(p2p::CustomTransportHint{custom.id, custom.data});
    }
  }
  return hints;
}

// One read of the machine's answers under a time limit. The read runs in a
// task of its own and the caller waits on a timer that the read cancels when
// it completes; both run on one strand. After a time-out the read is left
// behind (it keeps the stream until the connection ends), and its late
// result is dropped.
struct Reader {
  // The timer and every spawned read use this one strand, which orders the read's writes to
  // `result` against the waiter's checks.
  explicit Reader(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // A fixed buffer of kReadChunk bytes that each read fills; the caller copies out only the n
  // bytes the read reports.
  std::vector<uint8_t> chunk = std::vector<uint8_t>(kReadChunk);
  std::optional<Result<size_t>> result;
  // Once set, a pending read neither stores its result nor cancels the timer.
  bool abandoned = false;
};

// Runs on the reader's strand. No value: the time limit was reached.
awaitable<std::optional<Result<size_t>>> timed_read(std::shared_ptr<Reader> r, p2p::Stream stream,
                                                    std::chrono::milliseconds limit) {
  // Cleared so that a result left from the previous round is not taken for this one.
  r->result.reset();
  r->timer.expires_after(limit);
  asio::co_spawn(
      r->strand,
      [r, stream]() mutable -> awaitable<void> {
        auto n = co_await stream.read(r->chunk);
        // The captured shared_ptr keeps the Reader alive for this late completion even after the
        // caller has returned.
        if (r->abandoned) co_return;
        r->result = std::move(n);
        // Cancelling wakes the waiter with an abort error, which redirect_error turns into `ec`
        // instead of an exception.
        r->timer.cancel();
      },
      asio::detached);
  // The read may have completed inside co_spawn already (bytes that were
  // buffered, taken on this strand): its cancel then found no wait to end.
  boost::system::error_code ec;
  // `ec` is never looked at: whether the timer fired or was cancelled, only the presence of
  // `result` decides the outcome.
  if (!r->result) co_await r->timer.async_wait(asio::redirect_error(use_awaitable, ec));
  if (!r->result) {
    r->abandoned = true;
    co_return std::nullopt;
  }
  co_return std::move(r->result);
}

// Acts on one reply: no value to keep reading, else the end of the attempt
// (the certificate in `cert`, or the failure).
std::optional<Status> act_on(proto::ControlReply reply, std::optional<proto::SshEnrollment>& cert) {
  namespace rp = proto::reply;
  return std::visit(
      [&](auto& v) -> std::optional<Status> {
        using T = std::decay_t<decltype(v)>;
        // These replies do not decide the attempt, so reading goes on.
        if constexpr (std::is_same_v<T, rp::HelloOk> || std::is_same_v<T, rp::Sessions> ||
                      std::is_same_v<T, rp::SessionEvent>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, rp::Rejected>) {
          return Error(fmt::format("the machine refused the token: {}", v.reason));
        } else if constexpr (std::is_same_v<T, rp::Error>) {
          return Error(fmt::format("the machine refused to sign the key: {}", v.message));
        } else if constexpr (std::is_same_v<T, rp::SshCert>) {
          // This is the only branch that fills `cert` and the only one that returns an ok status.
          cert = std::move(v.enrollment);
          return ok_status();
        } else {
          // Any other reply kind ends the attempt as a failure.
          return Error(fmt::format("unexpected reply from the machine: {}", proto::fmt_control_reply(reply)));
        }
      },
      reply);
}

}  // namespace

bool token_expired(uint64_t expires_unix, std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // Checked before the cast to unsigned, where a negative count would wrap to a huge value and
  // report the token as expired.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return false;
  // duration_cast truncates: at 1000.9 s past the epoch, seconds is 1000, so a token expiring at
  // 1000 is not yet expired; at 1001.0 it is.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return static_cast<uint64_t>(seconds) > expires_unix;
}

proto::ControlRequest make_hello(const std::vector<uint8_t>& credential, std::string_view label) {
  proto::request::Hello hello;
  hello.protocol = 0;
  hello.auth = proto::hello_auth::Token{proto::Bytes(credential.begin(), credential.end())};
  hello.client = std::string(kRelayClientName);
  hello.label = fmt::format("relay enrollment for {}", label);
  return hello;
}

proto::ControlRequest make_cert_request(std::string public_key_line, std::string_view label, proto::Role role,
                                        std::string_view public_name) {
  proto::request::SshCertRequest req;
  req.public_key = std::move(public_key_line);
  req.label = std::string(label);
  req.role = role;
  req.valid_days = kRequestedValidDays;
  // For a public name "r1" the jump field is "jh@r1".
  req.jump = fmt::format("jh@{}", public_name);
  return req;
}

awaitable<Result<Enrollment>> enroll_with_machine(std::shared_ptr<p2p::Endpoint> endpoint,
                                                  std::string_view public_name, std::string_view known_hosts_line,
                                                  std::string_view token_text, keys::PublicKey key,
                                                  std::string_view label, ExchangeLimits limits) {
  auto parsed = parse_enroll_token(token_text);
  if (!parsed.ok()) co_return Error(fmt::format("not a tovira enrollment token: {}", parsed.error().text()));
  const EnrollToken& token = parsed.value();

  // Expiry is checked before the endpoint, so an expired token is reported even when no endpoint
  // exists.
  if (token_expired(token.expires_unix, std::chrono::system_clock::now()))
    co_return Error("this enrollment token has expired; run `tovira enroll` on the machine again");

  const std::string id_text = token.endpoint_id_hex();
  if (!endpoint) co_return Error("no peer-to-peer endpoint").context(fmt::format("connecting to {}", id_text));

  p2p::EndpointId id{token.endpoint_id};
  // Awaitables are made before they are awaited, so that no temporary with a
  // destructor lives inside a co_await expression (g++ 12 mishandles those).
  auto hints = address_hints(token);
  auto connect = endpoint->connect(id, std::move(hints), kEnrollAlpn, limits.connect);
  auto connected = co_await std::move(connect);
  if (!connected.ok()) {
    // A time-out gets its own message; every other connect failure keeps its error, with the
    // machine's id added as context.
    if (connected.error().code() == std::make_error_code(std::errc::timed_out))
      co_return Error(fmt::format("the machine {} is not reachable right now", id_text));
    co_return std::move(connected).error().context(fmt::format("connecting to {}", id_text));
  }
  p2p::Connection conn = std::move(connected).value();

  auto opened = co_await conn.open_bi();
  if (!opened.ok()) co_return std::move(opened).error();
  p2p::Stream stream = std::move(opened).value();

  auto hello = proto::encode_control_request(make_hello(token.credential, label));
  if (!hello.ok()) co_return proto::wrap_control_frame_error(hello.error());
  TV_CO_CHECK(co_await stream.write_all(hello.value()));

  std::string key_line = key.openssh_text();
  // An empty key line is refused before any request is encoded.
  if (key_line.empty()) co_return Error("empty key").context("encoding public key");
  auto request = proto::encode_control_request(make_cert_request(std::move(key_line), label, token.role, public_name));
  if (!request.ok()) co_return proto::wrap_control_frame_error(request.error());
  TV_CO_CHECK(co_await stream.write_all(request.value()));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Made once and reused by every round below, so all reads of this stream run on the same strand.
  auto reader = std::make_shared<Reader>(asio::make_strand(executor));
  std::vector<uint8_t> buffer;
  std::optional<proto::SshEnrollment> cert;
  for (;;) {
    // Take every complete frame from the front of the buffer.
    size_t used = 0;
    std::optional<Status> decided;
    while (!decided) {
      proto::ByteView rest(buffer.data() + used, buffer.size() - used);
      auto peeked = proto::peek_frame(rest);
      if (!peeked.ok()) co_return proto::wrap_control_frame_error(peeked.error());
      // An empty peek means the front frame is not yet complete, so more bytes must be read.
      if (!peeked.value()) break;
      const uint32_t length = *peeked.value();
      auto reply = proto::decode_control_reply(rest.subspan(proto::kFrameHeaderSize, length));
      // Advances past header and body: with a body length of 10, `used` grows by kFrameHeaderSize
      // + 10.
      used += proto::kFrameHeaderSize + length;
      if (!reply.ok()) co_return proto::wrap_control_frame_error(proto::ControlFrameError::from_decode(reply.error()));
      decided = act_on(std::move(reply).value(), cert);
    }
    // Frames after the deciding one are left unread.
    if (decided) {
      if (!decided->ok()) co_return std::move(*decided).error();
      break;
    }
    // Only whole frames are dropped; a partial frame stays at the front for the next round.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(used));

    const asio::any_io_executor strand = reader->strand;
    auto timed = timed_read(reader, stream, limits.read);
    auto read = async::run_on(strand, std::move(timed));
    auto got = co_await std::move(read);
    // No value means the time limit was reached.
    if (!got) {
      // Ends the abandoned read as dropping the connection would.
      conn.close(0, "");
      co_return Error("the machine did not answer in time");
    }
    if (!got->ok()) co_return Error(fmt::format("reading from the machine: {}", got->error().text()));
    const size_t n = got->value();
    // A read of zero bytes is the end of the stream.
    if (n == 0) co_return Error("the machine closed the connection before answering");
    buffer.insert(buffer.end(), reader->chunk.begin(), reader->chunk.begin() + static_cast<ptrdiff_t>(n));
  }

  (void)co_await stream.finish();
  conn.close(0, "done");
  // `cert` holds a value here: the loop breaks only on an ok status, which only the certificate
  // branch of act_on returns.
  co_return build_enrollment(*cert, known_hosts_line);
}

}  // namespace tovira::enroll
