// The exchange with a machine and the per-connection cache, against the
// stand-in machine's "tovira/0" side on loopback, with shrunk time limits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include "base/clock.hpp"
#include "enroll/cache.hpp"
#include "enroll/exchange.hpp"
#include "enroll/fetch.hpp"
#include "enroll/token.hpp"
#include "keys/certificate.hpp"
#include "p2p/endpoint.hpp"
#include "standin/enroll_side.hpp"

namespace tovira::enroll {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Shortened time limits so that the failing cases end quickly; tests that need the normal limits
// use ExchangeLimits{}.
constexpr ExchangeLimits kShortLimits{1500ms, 400ms};

// A stand-in machine: its endpoint, its enrollment service, and what it saw.
// What it saw is shared with its tasks, which may outlive the Machine.
struct Seen {
  // Filled by the service's on_request hook: the hello and request of each served exchange, in
  // order.
  std::vector<proto::request::Hello> hellos;
  std::vector<proto::request::SshCertRequest> requests;
  // How the client closed the connection, set once serve has returned.
  std::optional<p2p::PeerClose> last_close;
};

struct Machine {
  // value() throws if key generation fails, so the fixture never runs with an empty key.
  p2p::SecretKey key = p2p::SecretKey::generate().value();
  std::shared_ptr<standin::EnrollService> service;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  // Builds the enrollment service from fixed options, which adjust may change first, and binds a
  // loopback endpoint on a free port that speaks the enrollment ALPN. Each accepted connection is
  // served in a detached coroutine.
  Machine(asio::io_context& io, standin::Fault fault, std::function<void(standin::EnrollOptions&)> adjust = {}) {
    standin::EnrollOptions o;
    o.hostname = "Build-01.example.org";
    o.principal = "alice";
    o.known_hosts = "machine-id ssh-ed25519 AAAAmachine";
    o.fault = fault;
    if (adjust) adjust(o);
    service = std::make_shared<standin::EnrollService>(key, o);
    // The hook holds its own pointer to seen, so it can still record after the Machine is gone.
    service->on_request = [seen = seen](uint64_t, const auto& hello, const auto& req) {
      seen->hellos.push_back(hello);
      seen->requests.push_back(req);
    };
    p2p::BindOptions b;
    b.secret_key = key;
    b.listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    b.alpns = {std::string(kEnrollAlpn)};
    // Needed so that c.peer_close() can report the close the client sent.
    b.record_peer_close = true;
    b.peers_table = "";
    // The task copies the service and seen pointers; io is taken by reference and lives in the
    // fixture, which outlasts every Machine.
    b.on_accept = [service = service, seen = seen, &io](p2p::Connection c) {
      asio::co_spawn(
          io,
          [service, seen, c]() -> asio::awaitable<void> {
            auto served = service->serve(c);
            co_await std::move(served);
            // Recorded only after serve has finished, so the close is the client's final one.
            seen->last_close = c.peer_close();
          },
          asio::detached);
    };
    endpoint = p2p::Endpoint::bind(io.get_executor(), std::move(b)).value();
  }
  // Only the endpoint is shut down; connection tasks already started may still be running and hold
  // their own pointers.
  ~Machine() { endpoint->shutdown(); }

  std::string token(int64_t expires_in = 3600, proto::Role role = proto::Role::ReadOnly) const {
    // The token is signed with the machine's key and names its first local address. Its expiry is
    // the current time plus expires_in, where a failed clock counts as 0, and a negative
    // expires_in such as -5 gives an already expired token.
    return standin::make_token(key, endpoint->local_addresses().at(0), role, uint64_t(int64_t(unix_now().value_or(0)) + expires_in));
  }
};

class ExchangeTest : public ::testing::Test {
 protected:
  // The relay endpoint also binds loopback on a free port, but with no ALPN or accept handler,
  // since it only dials out. The offered key is a fresh Ed25519 public key.
  ExchangeTest() {
    p2p::BindOptions b;
    b.listen = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    b.peers_table = "";
    relay = p2p::Endpoint::bind(io.get_executor(), std::move(b)).value();
    user_key = keys::PrivateKey::generate_ed25519().value().public_key();
  }
  ~ExchangeTest() override {
    // Stops the relay first, then runs the loop a while longer.
    relay->shutdown();
    // Let the ended connections' tasks finish before the io_context goes.
    io.run_for(300ms);
  }

  EnrollContext context() {
    EnrollContext c = make_enroll_context(io.get_executor(), relay, "127.0.0.1:2222", "[127.0.0.1]:2222 ssh-ed25519 RELAY");
    record_offered_key(c, "enroll", user_key, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000));
    c.limits = kShortLimits;
    return c;
  }

  // Starts the coroutine; the value appears in the returned slot.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    // The slot is shared with the coroutine and stays empty until op has produced its value.
    auto slot = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        io, [slot, op = std::move(op)]() mutable -> asio::awaitable<void> { slot->emplace(co_await std::move(op)); },
        asio::detached);
    return slot;
  }

  // Runs the io_context until the coroutine has finished (bounded).
  template <class T>
  T run(asio::awaitable<T> op) {
    auto slot = start(std::move(op));
    // Polls in 10 ms slices. After 20 s the process aborts, since a hung coroutine would otherwise
    // keep the test from ending.
    for (auto begin = std::chrono::steady_clock::now(); !slot->has_value();) {
      io.run_for(10ms);
      if (std::chrono::steady_clock::now() - begin > 20s) {
        ADD_FAILURE() << "timed out";
        std::abort();
      }
    }
    return std::move(**slot);
  }

  // Lets stray work (closes, late replies) finish.
  void settle(std::chrono::milliseconds d = 200ms) { io.run_for(d); }

  // Calls enroll_with_machine directly with the context's parts, so no cache is involved. It needs
  // an offered key to have been recorded.
  Result<Enrollment> enroll(const std::string& token, const EnrollContext& c) {
    return run(enroll_with_machine(c.endpoint, c.public_name, c.known_hosts_line, token, *c.offered_key, c.label,
                                   c.limits));
  }

  asio::io_context io;
  std::shared_ptr<p2p::Endpoint> relay;
  keys::PublicKey user_key;
};

TEST_F(ExchangeTest, SignedCertificateAndRequestsAsSent) {
  Machine m(io, standin::Fault::None);
  EnrollContext c = context();
  const std::string token = m.token(3600, proto::Role::ReadOnly);
  auto r = enroll(token, c);
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  settle();

  // Exactly one hello and request must have reached the machine.
  ASSERT_EQ(m.seen->hellos.size(), 1u);
  const auto& hello = m.seen->hellos[0];
  EXPECT_EQ(hello.protocol, 0);
  EXPECT_EQ(hello.client, "tovira-relay 0.0.1");
  EXPECT_EQ(hello.label, "relay enrollment for " + c.label);
  auto parsed = parse_enroll_token(token);
  ASSERT_TRUE(parsed.ok());
  // The hello carries the token's credential, not the whole token text.
  EXPECT_EQ(std::get<proto::hello_auth::Token>(hello.auth).credential, parsed->credential);
  const auto& req = m.seen->requests[0];
  EXPECT_EQ(req.public_key, user_key.openssh_text());
  EXPECT_EQ(req.label, c.label);
  EXPECT_EQ(req.role, proto::Role::ReadOnly);
  EXPECT_EQ(req.valid_days, 365u);
  // The jump host is "jh@" followed by the relay's public name.
  EXPECT_EQ(req.jump, "jh@127.0.0.1:2222");

  EXPECT_EQ(r->name, "build-01");
  ASSERT_EQ(r->files.size(), 3u);
  // The served certificate is for the offered key, signed by the machine's key.
  auto cert = keys::Certificate::from_openssh_text(r->files[0].second.substr(0, r->files[0].second.size() - 1));
  ASSERT_TRUE(cert.ok()) << cert.error().alternate();
  EXPECT_EQ(cert->key, user_key);
  EXPECT_TRUE(cert->verify_signature().ok());
  EXPECT_EQ(cert->signature_key.ed25519_raw(), std::optional(m.key.public_id().value().bytes));
  // The machine's known-hosts line comes first, then the relay's line.
  EXPECT_EQ(r->files[1].second, "machine-id ssh-ed25519 AAAAmachine\n[127.0.0.1]:2222 ssh-ed25519 RELAY\n");
  EXPECT_NE(r->files[2].second.find("ProxyJump jh@127.0.0.1:2222\n"), std::string::npos);

  // The client ends a successful exchange with an application close, code 0 and reason "done".
  ASSERT_TRUE(m.seen->last_close.has_value());
  EXPECT_TRUE(m.seen->last_close->application);
  EXPECT_EQ(m.seen->last_close->code, 0u);
  EXPECT_EQ(m.seen->last_close->reason, "done");
}

struct FaultCase {
  const char* name;
  standin::Fault fault;
  std::string error;  // empty: success
};

class ExchangeFaultTest : public ExchangeTest, public ::testing::WithParamInterface<FaultCase> {};

// Each fault must give either success or exactly the listed error text. Every case, failures
// included, counts as one served request.
TEST_P(ExchangeFaultTest, ReplyTable) {
  Machine m(io, GetParam().fault);
  auto r = enroll(m.token(), context());
  settle();
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().alternate();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), GetParam().error);
  }
  EXPECT_EQ(m.service->requests_served(), 1u);
}

// The oversize frame is one byte over 1,048,576 (1 MiB). The undecodable case builds its expected
// text with the same wrapping function the exchange uses.
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeFaultTest,
    ::testing::Values(
        FaultCase{"skipped_replies_then_cert", standin::Fault::Preamble, ""},
        FaultCase{"rejected", standin::Fault::Rejected, "the machine refused the token: this token was revoked"},
        FaultCase{"error", standin::Fault::Error, "the machine refused to sign the key: signing is switched off"},
        FaultCase{"unexpected", standin::Fault::Unexpected, "unexpected reply from the machine: Pong { nonce: 7 }"},
        FaultCase{"oversize", standin::Fault::Oversize, "frame of 1048577 bytes exceeds the 1048576 byte limit"},
        FaultCase{"undecodable_hello_ok", standin::Fault::Undecodable,
                  proto::wrap_control_frame_error(
                      proto::ControlFrameError::from_decode(proto::DecodeError{proto::DecodeErrorKind::UnexpectedEnd}))
                      .alternate()},
        FaultCase{"silence", standin::Fault::Silence, "the machine did not answer in time"},
        FaultCase{"close_early", standin::Fault::CloseEarly, "the machine closed the connection before answering"}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies of many reads, whole or in small pieces with pauses, under the
// normal read limit: a read whose bytes are there already returns at once
// instead of waiting out its limit.
struct LargeReplyCase {
  const char* name;
  size_t config_bytes;
  // How the reply is split into pieces, with a pause after each; 0 sends it whole.
  size_t piece_bytes;
  std::chrono::milliseconds pause;
};

class LargeReplyTest : public ExchangeTest, public ::testing::WithParamInterface<LargeReplyCase> {};

TEST_P(LargeReplyTest, CompletesWithinTheReadLimits) {
  const auto& p = GetParam();
  Machine m(io, standin::Fault::None, [&p](standin::EnrollOptions& o) {
    o.config_bytes = p.config_bytes;
    o.piece_bytes = p.piece_bytes;
    o.piece_pause = p.pause;
  });
  EnrollContext c = context();
  // Normal limits: the test shows that large or slow replies still fit within them.
  c.limits = ExchangeLimits{};
  auto r = enroll(m.token(), c);
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  ASSERT_EQ(r->files.size(), 3u);
  // The config file can be longer than the config sent, since a final newline may be added.
  EXPECT_GE(r->files[2].second.size(), p.config_bytes);
}

// 1,040,000 bytes stays just under the 1,048,576-byte frame limit. 40,000 bytes in 300-byte pieces
// makes 134 pieces, each followed by a 1 ms pause.
INSTANTIATE_TEST_SUITE_P(Table, LargeReplyTest,
                         ::testing::Values(LargeReplyCase{"one_mebibyte", 1'040'000, 0, 0ms},
                                           LargeReplyCase{"small_pieces_with_pauses", 40'000, 300, 1ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, TokenFailuresBeforeDialling) {
  Machine m(io, standin::Fault::None);
  EnrollContext c = context();
  // A token that expired 5 seconds ago is refused before any request is sent.
  auto expired = enroll(m.token(-5), c);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().alternate(),
            "this enrollment token has expired; run `tovira enroll` on the machine again");

  auto not_token = enroll("toviraXYZ", c);
  ASSERT_FALSE(not_token.ok());
  // A malformed token fails with this prefix and no causes, and, like the expired one, asks the
  // machine nothing.
  EXPECT_EQ(not_token.error().alternate().rfind("not a tovira enrollment token: ", 0), 0u);
  EXPECT_EQ(not_token.error().causes().size(), 0u);
  EXPECT_EQ(m.service->requests_served(), 0u);
}

TEST_F(ExchangeTest, ForeignCredentialIsRejected) {
  Machine m(io, standin::Fault::None);
  auto parsed = parse_enroll_token(m.token());
  ASSERT_TRUE(parsed.ok());
  EnrollToken forged = parsed.value();
  // Flipping the last bit of the credential and re-encoding keeps the token well formed, so the
  // machine itself has to refuse it.
  forged.credential.back() ^= 1;
  auto r = enroll(encode_enroll_token(forged), context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), "the machine refused the token: unknown credential");
}

TEST_F(ExchangeTest, UnreachableMachine) {
  // A token naming an id whose address hint leads nowhere.
  std::string token;
  {
    // The Machine is destroyed at the end of this block, which shuts its endpoint, while the token
    // still names its address.
    Machine gone(io, standin::Fault::None);
    token = gone.token();
  }
  settle();
  auto parsed = parse_enroll_token(token);
  EnrollContext c = context();
  // A short connect limit, so the unreachable case fails quickly.
  c.limits.connect = 500ms;
  auto r = enroll(token, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), "the machine " + parsed->endpoint_id_hex() + " is not reachable right now");
}

struct ExpiryCase {
  const char* name;
  uint64_t expires_unix;
  std::chrono::system_clock::duration now;
  bool expired;
};

class ExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

// Expiry is compared in whole seconds: a token stays valid through its expiry second, and a time
// before 1970 is not past any expiry.
TEST_P(ExpiryTest, WholeSecondsAgainstExpiry) {
  EXPECT_EQ(token_expired(GetParam().expires_unix, std::chrono::system_clock::time_point(GetParam().now)),
            GetParam().expired);
}

INSTANTIATE_TEST_SUITE_P(Table, ExpiryTest,
                         ::testing::Values(ExpiryCase{"exact_second", 1000, 1000s, false},
                                           ExpiryCase{"within_the_second", 1000, 1000s + 999ms, false},
                                           ExpiryCase{"one_second_later", 1000, 1001s, true},
                                           ExpiryCase{"zero_is_not_special", 0, 1s, true},
                                           ExpiryCase{"before_1970", 0, -5s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the cache ----

TEST_F(ExchangeTest, CacheAsksOncePerTokenAndConnection) {
  // The original and its clone share one cache, so three fetches of the same token cause a single
  // request.
  Machine m(io, standin::Fault::None);
  const std::string token = m.token();
  EnrollContext c = context();
  EnrollContext copy = clone_enroll_context(c);
  auto first = run(fetch_enrollment(token, c));
  auto second = run(fetch_enrollment(token, copy));
  auto third = run(fetch_enrollment(token, c));
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(first.value(), third.value());
  EXPECT_EQ(m.service->requests_served(), 1u);

  // A fresh context has its own cache and asks the machine again.
  auto other_connection = run(fetch_enrollment(token, context()));
  ASSERT_TRUE(other_connection.ok());
  EXPECT_EQ(m.service->requests_served(), 2u);
}

TEST_F(ExchangeTest, CachedFailureHasTheSameTextAndNoCauses) {
  Machine m(io, standin::Fault::Undecodable);
  const std::string token = m.token();
  EnrollContext c = context();
  auto first = run(fetch_enrollment(token, c));
  auto again = run(fetch_enrollment(token, c));
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(first.error().causes().empty());  // the attempt's own error keeps its chain
  // The cached failure holds only the flattened text of the first error, so it has no causes.
  EXPECT_EQ(again.error().text(), first.error().alternate());
  EXPECT_TRUE(again.error().causes().empty());
  EXPECT_EQ(m.service->requests_served(), 1u);
}

TEST_F(ExchangeTest, NoOfferedKeyIsNotCachedAndAsksNoMachine) {
  Machine m(io, standin::Fault::None);
  const std::string token = m.token();
  // No offered key is recorded here, so the fetch fails before any machine is asked.
  EnrollContext c = make_enroll_context(io.get_executor(), relay, "127.0.0.1:2222", "relay-line");
  c.limits = kShortLimits;
  auto r = run(fetch_enrollment(token, c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), "no public key was offered for this connection");
  // Nothing is cached for the token, so once a key is recorded the next fetch asks the machine.
  EXPECT_FALSE(run(c.cache->lookup(token)).has_value());

  record_offered_key(c, "enroll", user_key, std::nullopt);
  EXPECT_TRUE(run(fetch_enrollment(token, c)).ok());
  EXPECT_EQ(m.service->requests_served(), 1u);
}

TEST_F(ExchangeTest, HangingMachineDoesNotDelayAnotherToken) {
  Machine silent(io, standin::Fault::Silence);
  Machine quick(io, standin::Fault::None);
  EnrollContext c = context();
  // A 3 s read limit keeps the silent exchange pending well past the 2 s allowed to the quick one.
  c.limits.read = 3s;
  const std::string slow_token = silent.token(), quick_token = quick.token();

  auto slow = start(fetch_enrollment(slow_token, c));
  // Start the quick one once the slow one is waiting for its answer.
  while (silent.service->requests_served() == 0) io.run_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  auto quick_result = run(fetch_enrollment(quick_token, c));
  EXPECT_TRUE(quick_result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The slow fetch is still waiting when the quick one has finished, so the two tokens do not wait
  // on each other.
  EXPECT_FALSE(slow->has_value());
  while (!slow->has_value()) io.run_for(10ms);
  // After the read limit passes, the slow fetch ends with the timeout error.
  EXPECT_EQ((*slow)->error().alternate(), "the machine did not answer in time");
}

}  // namespace
}  // namespace tovira::enroll
