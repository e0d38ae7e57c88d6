/*
 * Runs an enrollment service whose replies can be made faulty on purpose. For each connection it
 * accepts one bidirectional stream, checks an HMAC credential carried in a Hello, then answers a
 * certificate request by signing a user certificate with a CA key built from its own endpoint
 * seed. make_token and make_credential produce what a client presents, and check_credential
 * verifies it against the same key. The configured Fault picks which reply frames answer_frames
 * builds, from well formed to truncated or oversize, and write_frame can send them in timed
 * pieces. served_ counts the accepted certificate requests and also supplies the certificate
 * serial.
 */
#include "standin/enroll_side.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "base/clock.hpp"
#include "enroll/enrollment.hpp"
#include "enroll/token.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"

namespace tovira::standin {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A credential is 16 random nonce bytes followed by the first 16 bytes of the HMAC, 32 bytes in
// all.
constexpr size_t kNonce = 16;
constexpr size_t kMac = 16;
constexpr std::string_view kMacLabel = "tovira-standin enrollment credential";

// HMAC-SHA256 keyed by the secret key's seed, computed over the fixed label followed by the nonce.
std::array<uint8_t, 32> mac_of(const p2p::SecretKey& key, std::span<const uint8_t> nonce) {
  std::vector<uint8_t> data(kMacLabel.begin(), kMacLabel.end());
  data.insert(data.end(), nonce.begin(), nonce.end());
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.seed().data(), static_cast<int>(key.seed().size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// If encoding fails, the wrapped error is returned and nothing is written.
awaitable<Status> send_reply(p2p::Stream& stream, const proto::ControlReply& reply) {
  auto frame = proto::encode_control_reply(reply);
  if (!frame.ok()) co_return proto::wrap_control_frame_error(frame.error());
  co_return co_await stream.write_all(frame.value());
}

// Pads an ssh_config fragment with comment lines to at least `bytes` bytes.
void pad_config(std::string& config, size_t bytes) {
  static constexpr std::string_view kLine = "# padding of a large reply ..................................\n";
  while (config.size() < bytes) config.append(kLine.substr(0, std::min(kLine.size(), bytes - config.size())));
  // Each append adds at most the bytes still missing, so a config that started shorter ends
  // exactly `bytes` long. A cut final line has its last character replaced by a newline, so the
  // fragment still ends in one.
  if (!config.empty() && config.back() != '\n') config.back() = '\n';
}

// Writes `frame` whole, or in pieces with a pause after each.
awaitable<Status> write_frame(p2p::Stream& stream, const proto::Bytes& frame, size_t piece,
                              std::chrono::milliseconds pause) {
  if (piece == 0) co_return co_await stream.write_all(frame);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A piece size of zero means one whole write. Otherwise the pause also follows the last piece,
  // and a failed or cancelled wait is ignored.
  for (size_t off = 0; off < frame.size(); off += piece) {
    const size_t n = std::min(piece, frame.size() - off);
    TV_CO_CHECK(co_await stream.write_all(std::span(frame.data() + off, n)));
    timer.expires_after(pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ok_status();
}

proto::reply::HelloOk hello_ok(const std::string& hostname) {
  proto::reply::HelloOk ok;
  // Every reply names viewer 1 and this daemon under the configured hostname.
  ok.viewer_id = 1;
  ok.daemon = proto::DaemonInfo{"tovira-standin", hostname};
  return ok;
}

// The host part of "user@host[:port]" or "user@[v6]:port".
std::string jump_host(std::string_view jump) {
  // The last '@' is used, so an '@' inside the user part stays out of the host. "alice@host:22"
  // becomes "host:22" and then "host"; "bob@[::1]:22" becomes "::1".
  if (auto at = jump.rfind('@'); at != std::string_view::npos) jump.remove_prefix(at + 1);
  if (!jump.empty() && jump.front() == '[') {
    auto close = jump.find(']');
    return std::string(jump.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // A single colon is a port separator and is cut off. With no colon, find and rfind both give
  // npos and the whole text stays. Two or more colons are kept whole.
  if (jump.find(':') == jump.rfind(':')) jump = jump.substr(0, jump.find(':'));
  return std::string(jump);
}

// Reads frames until one whole request is there.
awaitable<Result<proto::ControlRequest>> read_request(p2p::Stream& stream, std::vector<uint8_t>& buffer) {
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    // The buffer outlives this call, so bytes of a following frame read along with this one wait
    // there for the next call.
    auto peeked = proto::peek_frame(buffer);
    if (!peeked.ok()) co_return proto::wrap_control_frame_error(peeked.error());
    if (peeked.value()) {
      const uint32_t length = *peeked.value();
      auto req = proto::decode_control_request(proto::ByteView(buffer).subspan(proto::kFrameHeaderSize, length));
      // The frame is removed from the buffer before its decode result is checked, so an
      // undecodable frame is consumed rather than read again.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(proto::kFrameHeaderSize + length));
      if (!req.ok()) co_return proto::to_error(req.error());
      co_return std::move(req).value();
    }
    auto n = co_await stream.read(chunk);
    if (!n.ok()) co_return std::move(n).error();
    // End of stream before a whole request counts as an error, even when part of a frame is
    // already buffered.
    if (n.value() == 0) co_return Error("the relay finished its side");
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n.value()));
  }
}

}  // namespace

std::optional<Fault> parse_fault(std::string_view name) {
  static constexpr std::pair<std::string_view, Fault> kNames[] = {
      {"none", Fault::None},           {"rejected", Fault::Rejected},       {"error", Fault::Error},
      {"unexpected", Fault::Unexpected}, {"oversize", Fault::Oversize},     {"undecodable", Fault::Undecodable},
      {"silence", Fault::Silence},     {"close-early", Fault::CloseEarly}, {"preamble", Fault::Preamble},
  };
  // This is a linear search of the table; a name not in it gives nullopt.
  for (const auto& [n, f] : kNames)
    if (n == name) return f;
  return std::nullopt;
}

std::vector<uint8_t> make_credential(const p2p::SecretKey& key) {
  std::vector<uint8_t> c(kNonce);
  RAND_bytes(c.data(), static_cast<int>(c.size()));
  auto mac = mac_of(key, c);
  c.insert(c.end(), mac.begin(), mac.begin() + kMac);
  return c;
}

bool check_credential(const p2p::SecretKey& key, const std::vector<uint8_t>& credential) {
  // The length is checked first. Then the MAC is recomputed from the nonce and only its first 16
  // bytes are compared, using CRYPTO_memcmp, whose running time does not depend on where the bytes
  // differ.
  if (credential.size() != kNonce + kMac) return false;
  auto mac = mac_of(key, std::span(credential).first(kNonce));
  return CRYPTO_memcmp(mac.data(), credential.data() + kNonce, kMac) == 0;
}

// The token carries one socket address, IPv4 or IPv6 according to the address family, plus a fresh
// credential, the role and the expiry.
std::string make_token(const p2p::SecretKey& key, const asio::ip::udp::endpoint& address, proto::Role role,
                       uint64_t expires_unix) {
  enroll::EnrollToken t;
  t.endpoint_id = key.public_id().value().bytes;
  enroll::IpSocket socket;
  if (address.address().is_v4())
    socket.addr = enroll::SocketV4{address.address().to_v4().to_bytes(), address.port()};
  else
    socket.addr = enroll::SocketV6{address.address().to_v6().to_bytes(), address.port()};
  t.addrs.insert(socket);
  t.credential = make_credential(key);
  t.role = role;
  t.expires_unix = expires_unix;
  return enroll::encode_enroll_token(t);
}

std::string ssh_config_fragment(std::string_view alias, std::string_view endpoint_id, std::string_view user,
                                std::string_view jump) {
  // The first block makes "<alias>.tovira" reach the endpoint id through the jump. The second
  // names the jump host, as found by jump_host, so ssh uses the same certificate and known hosts
  // file when connecting to it.
  return fmt::format(
      "Host {0}.tovira\n"
      "    HostName {1}\n"
      "    User {2}\n"
      "    ProxyJump {3}\n"
      "    CertificateFile ~/.ssh/tovira/{0}/cert.pub\n"
      "    UserKnownHostsFile ~/.ssh/tovira/{0}/known_hosts\n"
      "Host {4}\n"
      "    CertificateFile ~/.ssh/tovira/{0}/cert.pub\n"
      "    UserKnownHostsFile ~/.ssh/tovira/{0}/known_hosts\n",
      alias, endpoint_id, user, jump, jump_host(jump));
}

EnrollService::EnrollService(p2p::SecretKey key, EnrollOptions options)
    : key_(std::move(key)), options_(std::move(options)) {}

// Every reply frame is built before any is written, so a failure anywhere makes serve send one
// Internal error instead of a partial answer. Rejected, Error, Unexpected, Oversize, Undecodable,
// Silence and CloseEarly return early; Preamble and None go on to issue a certificate.
Result<std::vector<proto::Bytes>> EnrollService::answer_frames(const proto::request::SshCertRequest& req) {
  using namespace proto::reply;
  std::vector<proto::Bytes> frames;
  auto add = [&frames](const proto::ControlReply& reply) -> Status {
    auto frame = proto::encode_control_reply(reply);
    if (!frame.ok()) return proto::wrap_control_frame_error(frame.error());
    frames.push_back(std::move(frame).value());
    return ok_status();
  };
  switch (options_.fault) {
    case Fault::Rejected:
      TV_CHECK(add(Rejected{options_.rejected_reason}));
      return frames;
    case Fault::Error:
      TV_CHECK(add(hello_ok(options_.hostname)));
      TV_CHECK(add(proto::reply::Error{proto::ErrorCode::NotPermitted, options_.error_message}));
      return frames;
    case Fault::Unexpected:
      TV_CHECK(add(hello_ok(options_.hostname)));
      TV_CHECK(add(Pong{7}));
      return frames;
    case Fault::Oversize: {
      const uint32_t n = proto::kMaxFrameBody + 1;
      // This is only a header, lowest byte first, announcing one byte more than the largest
      // allowed body, with no body behind it.
      frames.push_back({uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
      return frames;
    }
    case Fault::Undecodable: {
      auto body = proto::encode_control_reply_body(hello_ok(options_.hostname));
      // Half the body of a valid HelloOk is framed with its own shorter length, so the frame
      // arrives whole but its body ends early.
      body.resize(body.size() / 2);
      frames.push_back(proto::frame_body(body).value());
      return frames;
    }
    case Fault::Silence:
    case Fault::CloseEarly:  // the send side is finished by the caller
      if (options_.fault == Fault::CloseEarly) TV_CHECK(add(hello_ok(options_.hostname)));
      return frames;
    case Fault::Preamble:
      TV_CHECK(add(hello_ok(options_.hostname)));
      TV_CHECK(add(Sessions{}));
      TV_CHECK(add(SessionEvent{1, proto::session_event::Bell{}}));
      break;
    case Fault::None:
      TV_CHECK(add(hello_ok(options_.hostname)));
      break;
  }

  TV_TRY_CTX(keys::PublicKey user_key, keys::PublicKey::from_openssh_text(req.public_key), "reading the key");
  TV_TRY(keys::PrivateKey ca, keys::PrivateKey::from_ed25519_seed(key_.seed()));
  const uint64_t now = unix_now().value_or(0);
  keys::CertificateRequest cr;
  cr.key = user_key;
  cr.cert_type = keys::kUserCertificate;
  // serve increments served_ before calling this, so the serial is that request's count unless
  // another connection was served in between.
  cr.serial = served_.load();
  cr.key_id = req.label;
  cr.principals = {options_.principal};
  // The certificate is valid from a minute before now until valid_days later; 30 days gives now +
  // 2,592,000 seconds.
  cr.valid_after = now - 60;
  cr.valid_before = now + uint64_t(req.valid_days) * 86'400;
  cr.extensions = keys::default_user_extensions();
  TV_TRY(keys::Certificate cert, keys::sign_certificate(cr, ca));

  const std::string id = key_.public_id().value().to_hex();
  const std::string alias = enroll::make_alias(options_.hostname);
  proto::SshEnrollment e;
  e.endpoint_id = id;
  e.hostname = options_.hostname;
  // A configured key id overrides the request's label.
  e.key_id = options_.key_id.value_or(req.label);
  e.serial = cr.serial;
  e.role = req.role;
  e.expires_unix = cr.valid_before;
  e.certificate = cert.openssh_text(req.label);
  e.known_hosts = options_.known_hosts;
  // Extra configuration follows the generated fragment and padding comes last, so config_bytes
  // covers both.
  e.ssh_config = ssh_config_fragment(alias, id, options_.principal, req.jump.value_or("")) + options_.extra_config;
  pad_config(e.ssh_config, options_.config_bytes);
  TV_CHECK(add(SshCert{std::move(e)}));
  return frames;
}

// Each connection gets one stream, on which the first request must be a Hello and the second a
// certificate request.
awaitable<void> EnrollService::serve(p2p::Connection connection) {
  auto accepted = co_await connection.accept_bi();
  if (accepted.ok()) {
    p2p::Stream stream = std::move(accepted).value();
    std::vector<uint8_t> buffer;
    auto first = co_await read_request(stream, buffer);
    auto* hello = first.ok() ? std::get_if<proto::request::Hello>(&first.value()) : nullptr;
    auto* token = hello ? std::get_if<proto::hello_auth::Token>(&hello->auth) : nullptr;
    // Anything other than a Hello with token authentication and a credential that checks out,
    // including a read error, gets a single Rejected reply.
    if (!token || !check_credential(key_, std::vector<uint8_t>(token->credential.begin(), token->credential.end()))) {
      const proto::ControlReply rejected = proto::reply::Rejected{"unknown credential"};
      (void)co_await send_reply(stream, rejected);
    } else {
      auto second = co_await read_request(stream, buffer);
      auto* req = second.ok() ? std::get_if<proto::request::SshCertRequest>(&second.value()) : nullptr;
      if (!req) {
        const proto::ControlReply refused = proto::reply::Error{proto::ErrorCode::BadRequest, "expected a certificate request"};
        (void)co_await send_reply(stream, refused);
      } else {
        // The counter moves before the callback and answer_frames run, so both see the new value.
        const uint64_t count = ++served_;
        if (on_request) on_request(count, *hello, *req);
        auto frames = answer_frames(*req);
        if (!frames.ok()) {
          const proto::ControlReply failed = proto::reply::Error{proto::ErrorCode::Internal, frames.error().alternate()};
          (void)co_await send_reply(stream, failed);
        } else {
          for (const auto& frame : frames.value()) {
            // Piece size and pause come from the options; a failed write skips the remaining
            // frames.
            auto written = co_await write_frame(stream, frame, options_.piece_bytes, options_.piece_pause);
            if (!written.ok()) break;
          }
          // Only CloseEarly finishes the send side here; in every other case the stream stays
          // open.
          if (options_.fault == Fault::CloseEarly) (void)co_await stream.finish();
        }
      }
    }
    // Keep the stream until the relay ends the connection.
    co_await connection.wait_closed();
    co_return;
  }
  // A failed accept still waits for the connection to end before this coroutine returns.
  co_await connection.wait_closed();
}

}  // namespace tovira::standin
