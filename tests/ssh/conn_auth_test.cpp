// User authentication over an in-memory link: key probes, signature checks,
// certificate checks, refused methods, rejection delays, the attempt limit and
// messages that are not allowed before authentication.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <chrono>

#include "base/clock.hpp"
#include "conn_harness.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"
#include "ssh/auth.hpp"
#include "ssh/handler.hpp"

namespace tovira::ssh::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each call makes a fresh Ed25519 key. A failed generation is recorded as a test failure, but
// value() is still taken afterwards.
keys::PrivateKey new_key() {
  auto k = keys::PrivateKey::generate_ed25519();
  EXPECT_TRUE(k.ok());
  return std::move(k).value();
}

// Current time in Unix seconds, the scale used by a certificate's valid_after and valid_before.
// value() takes the clock result with no fallback.
uint64_t unix_seconds() { return unix_now().value(); }

// Accepts plain keys for "enroll" and every certificate it is shown.
struct LoginHandler : Handler {
  // Every handler call in order, as "key <user> <sha256 fingerprint>" or "certificate <user> <key
  // id>". Tests can check both that the handler was reached and with which key; an empty list
  // shows that a request was settled before the handler.
  std::vector<std::string> calls;
  asio::awaitable<bool> check_key_login(std::string_view user, const keys::PublicKey& key) override {
    calls.push_back(fmt::format("key {} {}", user, key.fingerprint_sha256()));
    // Only "enroll" is accepted for plain keys. Signed requests for any other user verify and then
    // count as refusals, as the ten-refusal test relies on.
    co_return user == "enroll";
  }
  asio::awaitable<bool> check_certificate_login(std::string_view user, const keys::Certificate& cert) override {
    calls.push_back(fmt::format("certificate {} {}", user, cert.key_id));
    co_return true;
  }
};

// Message 5 naming "ssh-userauth"; start() expects message 6 with the same name back.
Bytes service_request() {
  wire::Writer w;
  w.u8(5).string("ssh-userauth");
  return std::move(w).take();
}

// fields are appended raw after the method name, so callers pass method-specific fields already
// encoded. An empty view gives a request that ends at the method name.
Bytes method_request(std::string_view user, std::string_view method, wire::ByteView fields = {}) {
  wire::Writer w;
  w.u8(50).string(user).string("ssh-connection").string(method).raw(fields);
  return std::move(w).take();
}

// A "publickey" request for `blob` under `algorithm`, signed by `signer`
// (a probe when signer is null).
Bytes publickey_request(wire::ByteView session_id, std::string_view user, std::string_view algorithm,
                        wire::ByteView blob, const keys::PrivateKey* signer, std::string_view sig_algorithm = {}) {
  wire::Writer w;
  // The boolean says whether a signature follows; false makes the request a probe.
  w.u8(50).string(user).string("ssh-connection").string("publickey").boolean(signer != nullptr);
  w.string(algorithm).string(blob);
  if (signer) {
    // The signed data always names `algorithm` and uses the given session id, so a caller can sign
    // over a wrong identifier on purpose.
    auto data = publickey_signed_data(session_id, user, "ssh-connection", algorithm, blob);
    // sig_algorithm lets a certificate request name the certificate algorithm while the signature
    // is made under the key's own algorithm. An empty value falls back to `algorithm`.
    auto sig = signer->sign(sig_algorithm.empty() ? algorithm : sig_algorithm, data);
    EXPECT_TRUE(sig.ok());
    // If signing fails, an empty signature string is still written so the packet stays well
    // formed; the EXPECT above has already marked the test failed.
    w.string(sig.ok() ? *sig : Bytes{});
  }
  return std::move(w).take();
}

// The exact refusal every test compares against: message 51 with this method list and partial
// success false. Any change to the server's list or its order must be mirrored here.
Bytes failure_message() {
  wire::Writer w;
  w.u8(51).string("password,publickey,hostbased,keyboard-interactive").boolean(false);
  return std::move(w).take();
}

// Message 60 echoes the probed algorithm name and blob byte for byte.
Bytes pk_ok(std::string_view algorithm, wire::ByteView blob) {
  wire::Writer w;
  w.u8(60).string(algorithm).string(blob);
  return std::move(w).take();
}

class AuthTest : public LinkTest {
 protected:
  // Kept on the fixture so its recorded calls can be checked after serve returns.
  LoginHandler handler;

  // Zero delays keep refusal-heavy tests fast; the delay test sets its own value after this runs.
  void SetUp() override {
    config->first_auth_rejection_delay = 0ms;
    config->auth_rejection_delay = 0ms;
  }
  // The server runs run_userauth over the shared link while `client` drives the other end. Both go
  // to the harness's run, which fills `result` with the server's outcome.
  void serve(std::function<asio::awaitable<void>()> client) {
    run([this]() { return run_userauth(*link, *config, handler); }, std::move(client));
  }
  // Every client script except the pre-service-request cases begins here. A second call during
  // authentication checks that another service request is accepted again.
  asio::awaitable<void> start() {
    link->send(service_request());
    Bytes accept = co_await link->recv();
    wire::Writer w;
    w.u8(6).string("ssh-userauth");
    EXPECT_EQ(accept, w.bytes());
  }
  // The identifier the server puts into signed data, so signatures made with it verify.
  wire::ByteView sid() { return link->session_id(); }
};

TEST_F(AuthTest, ProbeIsAnsweredWithPkOkWhateverTheUser) {
  auto key = new_key();
  const auto& blob = key.public_key().blob();
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    // Includes an empty user name and one containing spaces. The handler list stays empty, so
    // probe answers do not depend on any user check.
    for (std::string_view user : {"root", "enroll", "", "nobody at all"}) {
      link->send(publickey_request(sid(), user, "ssh-ed25519", blob, nullptr));
      {
        Bytes got_ = co_await link->recv();
        EXPECT_EQ(got_, pk_ok("ssh-ed25519", blob)) << user;
      }
    }
    link->client_disconnect();
  });
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(AuthTest, HandlerSeesTheKeyWhoseSignatureVerifiedNotTheProbedOne) {
  auto probed = new_key();
  auto signer = new_key();
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    // The probe names one key and the signature comes from another. The handler must be asked
    // about the signer only, so a probe does not bind the later login to its key.
    link->send(publickey_request(sid(), "enroll", "ssh-ed25519", probed.public_key().blob(), nullptr));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_[0], 60);
    }
    link->send(publickey_request(sid(), "enroll", "ssh-ed25519", signer.public_key().blob(), &signer));
    {
      Bytes got_ = co_await link->recv();
      // A bare message 52 with no fields; once it is sent, run_userauth ends with success without
      // any client disconnect.
      EXPECT_EQ(got_, Bytes{52});
    }
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"key enroll " + signer.public_key().fingerprint_sha256()}));
}

TEST_F(AuthTest, BadSignaturesAreRefusedWithoutAskingTheHandler) {
  auto key = new_key();
  auto other = new_key();
  const auto& blob = key.public_key().blob();
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    // Signed by another key.
    link->send(publickey_request(sid(), "enroll", "ssh-ed25519", blob, &other));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    // Signed over another session identifier.
    Bytes wrong_sid(32, 0x11);
    // Any 32 bytes other than the link's identifier make the signature fail to verify.
    link->send(publickey_request(wrong_sid, "enroll", "ssh-ed25519", blob, &key));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    // A signature blob that is not a signature at all.
    wire::Writer w;
    w.u8(50).string("enroll").string("ssh-connection").string("publickey").boolean(true);
    // The inner blob carries the right algorithm name but a body far too short to be an Ed25519
    // signature.
    w.string("ssh-ed25519").string(blob).string(wire::Writer().string("ssh-ed25519").string("short").bytes());
    link->send(std::move(w).take());
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    // The key offered under an algorithm that does not fit it.
    link->send(publickey_request(sid(), "enroll", "ssh-rsa", blob, nullptr));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    // A blob that does not parse.
    link->send(publickey_request(sid(), "enroll", "ssh-ed25519", wire::as_bytes("garbage"), nullptr));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    link->client_disconnect();
  });
  // All five refusals happen before the handler, so no call is recorded.
  EXPECT_TRUE(handler.calls.empty());
}

struct MethodCase {
  const char* method;
  // Builds each method's fields at run time, encoded as that method expects, so refusal is tested
  // on well-formed requests rather than truncated ones.
  std::function<Bytes()> fields;
};

class RefusedMethods : public AuthTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(RefusedMethods, AreAnsweredWithTheMethodList) {
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    // Uses the same user "enroll" the handler would accept for a key, so the refusal depends on
    // the method alone.
    link->send(method_request("enroll", GetParam().method, GetParam().fields()));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    link->client_disconnect();
  });
  EXPECT_TRUE(handler.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Methods, RefusedMethods,
                         ::testing::Values(MethodCase{"none", [] { return Bytes{}; }},
                                           MethodCase{"password",
                                                      [] { return wire::Writer().boolean(false).string("pw").take(); }},
                                           MethodCase{"keyboard-interactive",
                                                      [] { return wire::Writer().string("").string("").take(); }},
                                           MethodCase{"hostbased", [] { return Bytes{}; }},
                                           MethodCase{"gssapi-with-mic", [] { return Bytes{}; }}),
                         [](const auto& info) {
                           // Test names allow no '-', so keyboard-interactive becomes
                           // keyboard_interactive.
                           std::string n = info.param.method;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST_F(AuthTest, RefusalsWaitForTheDelayExceptTheFirst) {
  // first_auth_rejection_delay stays at 0 from SetUp, so only the second refusal waits.
  config->auth_rejection_delay = 400ms;
  auto key = new_key();
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    auto t0 = Clock::now();
    link->send(method_request("u", "none"));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    // 200ms leaves slack for scheduling while staying well under the 400ms delay, so a delayed
    // first refusal would be caught.
    EXPECT_LT(Clock::now() - t0, 200ms);

    t0 = Clock::now();
    link->send(method_request("u", "none"));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, failure_message());
    }
    // Lower bound only: the refusal must not arrive sooner than the configured delay.
    EXPECT_GE(Clock::now() - t0, 400ms);

    // Probes and accepts are not delayed.
    t0 = Clock::now();
    link->send(publickey_request(sid(), "u", "ssh-ed25519", key.public_key().blob(), nullptr));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_[0], 60);
    }
    link->send(publickey_request(sid(), "enroll", "ssh-ed25519", key.public_key().blob(), &key));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, Bytes{52});
    }
    // One bound covers both the probe and the accepted login, measured from t0 reset before the
    // probe.
    EXPECT_LT(Clock::now() - t0, 200ms);
  });
  ASSERT_TRUE(result && result->ok());
}

TEST_F(AuthTest, TheRequestAfterTenRefusalsGetsTheDisconnect) {
  auto key = new_key();
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    // Each of the ten signed requests for root verifies, reaches the handler and is refused by it,
    // which brings the count to the limit. The three probes at i == 5 sit between them and change
    // nothing.
    for (int i = 0; i < 10; ++i) {
      if (i == 5) {
        // Probes do not count.
        for (int j = 0; j < 3; ++j) {
          link->send(publickey_request(sid(), "root", "ssh-ed25519", key.public_key().blob(), nullptr));
          {
            Bytes got_ = co_await link->recv();
            EXPECT_EQ(got_[0], 60);
          }
        }
      }
      link->send(publickey_request(sid(), "root", "ssh-ed25519", key.public_key().blob(), &key));
      {
        Bytes got_ = co_await link->recv();
        EXPECT_EQ(got_, failure_message()) << i;
      }
    }
    // The eleventh real attempt gets only the disconnect, even for a user and key the handler
    // would accept, so recv is expected to return empty.
    link->send(publickey_request(sid(), "enroll", "ssh-ed25519", key.public_key().blob(), &key));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_TRUE(got_.empty());
    }
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  // The attempt limit must send exactly this reason and description.
  EXPECT_EQ(link->disconnect_reason, DisconnectReason::no_more_auth_methods_available);
  EXPECT_EQ(link->disconnect_description, "Too many authentication attempts");
  EXPECT_EQ(handler.calls.size(), 10u);  // the eleventh never reached the handler
}

class NotAllowedBeforeAuthentication : public AuthTest, public ::testing::WithParamInterface<Bytes> {};

TEST_P(NotAllowedBeforeAuthentication, EndsTheSession) {
  serve([&]() -> asio::awaitable<void> {
    // Authentication has started, so the parameter arrives where only userauth messages are
    // allowed.
    co_await start();
    link->send(GetParam());
    {
      Bytes got_ = co_await link->recv();
      EXPECT_TRUE(got_.empty());
    }
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(link->disconnect_reason, DisconnectReason::protocol_error);
}

// Connection-stage requests and channel messages, plus 52, 51 and 60, which only a server sends.
// Each must end the session with a protocol error.
INSTANTIATE_TEST_SUITE_P(Messages, NotAllowedBeforeAuthentication,
                         ::testing::Values(global_request("tcpip-forward", true), open_session(0),
                                           open_forward(0, "host"), exec_request(0, "cat"), channel_data(0, Bytes{1}),
                                           Bytes{52}, wire::Writer().u8(51).string("publickey").boolean(false).take(),
                                           wire::Writer().u8(60).string("ssh-ed25519").string("").take()));

// Messages before the service request: numbers this server does not know
// get SSH_MSG_UNIMPLEMENTED and the client may go on; messages of the later
// stages, and the server's own, end the session.
struct EarlyCase {
  const char* what;
  Bytes message;
  bool unimplemented;
};

class BeforeTheServiceRequest : public AuthTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(BeforeTheServiceRequest, UnknownNumbersGetUnimplementedOthersEndTheSession) {
  const auto& c = GetParam();
  serve([&]() -> asio::awaitable<void> {
    link->send(c.message);
    // An empty answer means the server ended the session instead of replying.
    Bytes answer = co_await link->recv();
    if (!c.unimplemented) {
      EXPECT_TRUE(answer.empty()) << "type " << (answer.empty() ? -1 : answer[0]);
      co_return;
    }
    EXPECT_EQ(answer, (Bytes{3, 0, 0, 0, 1}));  // names the packet's sequence number
    // After the UNIMPLEMENTED reply, the client can still request the service and get the accept.
    co_await start();
    link->client_disconnect();
  });
  ASSERT_TRUE(result.has_value());
  // A client disconnect ends the unimplemented cases, so the error is a clean disconnect and the
  // server sent no disconnect reason of its own.
  if (c.unimplemented) {
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(is_clean_disconnect(result->error()));
    EXPECT_FALSE(link->disconnect_reason.has_value());
  } else {
    EXPECT_FALSE(result->ok());
    EXPECT_EQ(link->disconnect_reason, DisconnectReason::protocol_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BeforeTheServiceRequest,
    ::testing::Values(EarlyCase{"unassigned 54", Bytes{54, 1, 2}, true},
                      EarlyCase{"method-specific 61", Bytes{61, 0, 0, 0, 0}, true},
                      EarlyCase{"local extension 192", Bytes{192}, true}, EarlyCase{"255", Bytes{255, 9}, true},
                      EarlyCase{"authentication request", method_request("enroll", "none"), false},
                      EarlyCase{"service accept", wire::Writer().u8(6).string("ssh-userauth").take(), false},
                      EarlyCase{"global request", global_request("tcpip-forward", true), false},
                      EarlyCase{"channel open", open_session(0), false}, EarlyCase{"success", Bytes{52}, false}),
    [](const auto& info) {
      std::string n;
      // Replaces every non-alphanumeric character to make valid test names; for example,
      // "unassigned 54" becomes "unassigned_54".
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(AuthTest, ASecondServiceRequestDuringAuthenticationIsAcceptedAgain) {
  // paramiko asks for the service before every method it tries.
  auto key = new_key();
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    link->send(method_request("enroll", "none"));
    Bytes refused = co_await link->recv();
    EXPECT_EQ(refused, failure_message());
    // The second service request gets message 6 again, and the attempt that follows still
    // succeeds.
    co_await start();
    link->send(publickey_request(sid(), "enroll", "ssh-ed25519", key.public_key().blob(), &key));
    Bytes success = co_await link->recv();
    EXPECT_EQ(success, Bytes{52});
  });
  ASSERT_TRUE(result && result->ok());
}

TEST_F(AuthTest, AnotherServiceAskedForDuringAuthenticationEndsTheSession) {
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    // Before authentication only "ssh-userauth" may be requested; asking for this service ends the
    // session with service_not_available.
    link->send(wire::Writer().u8(5).string("ssh-connection").take());
    Bytes end = co_await link->recv();
    EXPECT_TRUE(end.empty());
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(link->disconnect_reason, DisconnectReason::service_not_available);
}

struct CertCase {
  const char* what;
  // Offsets in seconds, added to the current Unix time when the certificate is signed. For
  // example, "expired" gives a window from an hour ago to a minute ago.
  int64_t valid_after_offset, valid_before_offset;  // seconds from now
  bool corrupt_signature;
  bool accepted;
};

class Certificates : public AuthTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(Certificates, WindowAndCaSignatureAreCheckedBeforeTheProbeAnswer) {
  const auto& c = GetParam();
  auto ca = new_key();
  auto user_key = new_key();
  keys::CertificateRequest req;
  req.key = user_key.public_key();
  req.key_id = "test-cert";
  // These are two separate clock reads. Every case stays at least 60 seconds from any window edge,
  // so a second passing between them does not change the outcome.
  req.valid_after = unix_seconds() + c.valid_after_offset;
  req.valid_before = unix_seconds() + c.valid_before_offset;
  req.extensions = keys::default_user_extensions();
  auto cert = keys::sign_certificate(req, ca);
  ASSERT_TRUE(cert.ok()) << cert.error().alternate();
  Bytes blob = cert->blob;
  // Flips one bit near the end of the blob, where the CA signature field lies. The certificate
  // still parses, but its CA signature no longer verifies.
  if (c.corrupt_signature) blob[blob.size() - 5] ^= 0x01;
  const char* alg = "ssh-ed25519-cert-v01@openssh.com";
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    // The validity window and the CA signature are already checked on the probe, so a bad
    // certificate is refused before any user signature is sent.
    link->send(publickey_request(sid(), "jh", alg, blob, nullptr));
    Bytes probe = co_await link->recv();
    if (c.accepted) {
      EXPECT_EQ(probe, pk_ok(alg, blob));
      // The request names the certificate algorithm, while the signature is made as plain
      // ssh-ed25519 by the certified key.
      link->send(publickey_request(sid(), "jh", alg, blob, &user_key, "ssh-ed25519"));
      {
        Bytes got_ = co_await link->recv();
        EXPECT_EQ(got_, Bytes{52});
      }
    } else {
      EXPECT_EQ(probe, failure_message());
      // A signed attempt with the same bad certificate is refused as well and never reaches the
      // handler.
      link->send(publickey_request(sid(), "jh", alg, blob, &user_key, "ssh-ed25519"));
      {
        Bytes got_ = co_await link->recv();
        EXPECT_EQ(got_, failure_message());
      }
      link->client_disconnect();
    }
  });
  if (c.accepted) {
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"certificate jh test-cert"}));
  } else {
    EXPECT_TRUE(handler.calls.empty());
  }
}

// not_yet_valid starts ten minutes ahead. wrong_ca_signature keeps a valid window, so only its CA
// signature can cause the refusal.
INSTANTIATE_TEST_SUITE_P(Windows, Certificates,
                         ::testing::Values(CertCase{"valid", -60, 3600, false, true},
                                           CertCase{"expired", -3600, -60, false, false},
                                           CertCase{"not_yet_valid", 600, 3600, false, false},
                                           CertCase{"wrong_ca_signature", -60, 3600, true, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// A security key played by an ordinary key: the sk public key carries the
// inner key's fields and the application "ssh:", and a signature is the
// inner key's signature over SHA-256(application) || flags || counter ||
// SHA-256(message), followed by the flags and counter.
struct SecurityKey {
  // The plain key that does the signing; `key` is the sk public key built from its fields.
  keys::PrivateKey inner;
  keys::PublicKey key;

  static SecurityKey make(keys::KeyType type) {
    // Ed25519 comes from new_key. Otherwise a P-256 key is generated with OpenSSL and passed
    // through PEM text, because PrivateKey is built here by parsing.
    keys::PrivateKey inner = [&] {
      if (type == keys::KeyType::SkEd25519) return new_key();
      EVP_PKEY* raw = EVP_EC_gen("P-256");
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(bio, raw, nullptr, nullptr, 0, nullptr, nullptr);
      char* text = nullptr;
      long n = BIO_get_mem_data(bio, &text);
      auto parsed = keys::PrivateKey::parse(std::string_view(text, static_cast<size_t>(n)));
      BIO_free(bio);
      EVP_PKEY_free(raw);
      EXPECT_TRUE(parsed.ok());
      return std::move(parsed).value();
    }();
    // Skips the inner blob's algorithm name. What remains is the key's fields, which the sk blob
    // reuses under the sk algorithm name, followed by the application.
    wire::Reader r(inner.public_key().blob());
    r.text();
    wire::Writer w;
    w.string(keys::algorithm_name(type)).raw(r.rest()).string(std::string_view("ssh:"));
    auto key = keys::PublicKey::from_blob(w.bytes());
    EXPECT_TRUE(key.ok());
    // If parsing fails, a default PublicKey is returned after the EXPECT has already failed the
    // test.
    return SecurityKey{std::move(inner), key.ok() ? *key : keys::PublicKey()};
  }

  Bytes sign(wire::ByteView message) const {
    // The flags and counter go both into the signed data and after the signature. The two copies
    // must match, because the signed data is rebuilt from the trailer when checking.
    constexpr uint8_t kUserPresent = 0x01;
    constexpr uint32_t kCounter = 7;
    // h is reused: it first holds the hash of the application, then the hash of the message.
    unsigned char h[32];
    wire::Writer data;
    SHA256(reinterpret_cast<const unsigned char*>("ssh:"), 4, h);
    data.raw(wire::ByteView(h, 32)).u8(kUserPresent).u32(kCounter);
    SHA256(message.data(), message.size(), h);
    data.raw(wire::ByteView(h, 32));
    // The inner key signs with the first algorithm it lists.
    auto inner_sig = inner.sign(inner.signature_algorithms().front(), data.bytes());
    EXPECT_TRUE(inner_sig.ok());
    if (!inner_sig.ok()) return {};
    // The inner signature is unwrapped to its raw bytes and rewrapped under the sk algorithm name,
    // with the flags and counter appended.
    wire::Reader r(*inner_sig);
    r.text();
    auto raw = r.string();
    wire::Writer w;
    w.string(key.algorithm()).string(raw ? *raw : wire::ByteView{}).u8(kUserPresent).u32(kCounter);
    return std::move(w).take();
  }
};

struct SkCertCase {
  const char* what;
  keys::KeyType type;
  const char* cert_algorithm;
};

class SecurityKeyCertificates : public AuthTest, public ::testing::WithParamInterface<SkCertCase> {};

TEST_P(SecurityKeyCertificates, LogInWithTheSecurityKeySignatureAlgorithm) {
  const auto& c = GetParam();
  auto ca = new_key();
  auto sk = SecurityKey::make(c.type);
  keys::CertificateRequest req;
  req.key = sk.key;
  req.key_id = "sk-cert";
  req.valid_after = unix_seconds() - 60;
  req.valid_before = unix_seconds() + 3600;
  req.extensions = keys::default_user_extensions();
  auto cert = keys::sign_certificate(req, ca);
  ASSERT_TRUE(cert.ok()) << cert.error().alternate();
  // Shows that sign_certificate chose the sk certificate type from the key alone.
  ASSERT_EQ(cert->algorithm, c.cert_algorithm);
  const Bytes& blob = cert->blob;
  serve([&]() -> asio::awaitable<void> {
    co_await start();
    link->send(publickey_request(sid(), "jh", c.cert_algorithm, blob, nullptr));
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, pk_ok(c.cert_algorithm, blob));
    }
    wire::Writer w;
    w.u8(50).string("jh").string("ssh-connection").string("publickey").boolean(true);
    w.string(c.cert_algorithm).string(blob);
    // The signed data names the certificate algorithm, while the signature carries the sk
    // algorithm and the trailer built by SecurityKey::sign.
    w.string(sk.sign(publickey_signed_data(sid(), "jh", "ssh-connection", c.cert_algorithm, blob)));
    link->send(std::move(w).take());
    {
      Bytes got_ = co_await link->recv();
      EXPECT_EQ(got_, Bytes{52});
    }
  });
  ASSERT_TRUE(result && result->ok());
  // Certificate logins go to check_certificate_login with the key id, never to check_key_login.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"certificate jh sk-cert"}));
}

INSTANTIATE_TEST_SUITE_P(
    Types, SecurityKeyCertificates,
    ::testing::Values(SkCertCase{"ed25519", keys::KeyType::SkEd25519, "sk-ssh-ed25519-cert-v01@openssh.com"},
                      SkCertCase{"ecdsa_p256", keys::KeyType::SkEcdsaP256,
                                 "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tovira::ssh::testing
