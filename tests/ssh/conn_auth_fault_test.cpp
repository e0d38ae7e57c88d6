// Signature checking under injected allocation failures. Every allocation
// OpenSSL makes goes through counting functions installed before OpenSSL is
// first used, and so does every C++ allocation of this program; a test arms
// one failure at the n-th allocation and runs the check again for every n
// until a run makes fewer than n allocations. Whatever fails, a signature that
// does not verify must never be taken for one that does, and a login must
// never be accepted without a verified signature.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "conn_harness.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"
#include "ssh/auth.hpp"
#include "ssh/handler.hpp"

namespace {

// -1: no failure armed. Otherwise the number of allocations still allowed
// before the one that fails.
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_cxx_armed{false};

bool take_failure() {
  if (g_countdown.load(std::memory_order_relaxed) < 0) return false;
  if (g_countdown.fetch_sub(1) == 0) {
    g_failed = true;
    return true;
  }
  return false;
}

void* counted_malloc(size_t n, const char*, int) { return take_failure() ? nullptr : std::malloc(n); }
void* counted_realloc(void* p, size_t n, const char*, int) { return take_failure() ? nullptr : std::realloc(p, n); }
void counted_free(void* p, const char*, int) { std::free(p); }

// Arms a failure at allocation `n` (counting from 0) for the guard's life.
// `cxx` also counts C++ allocations (operator new), not only OpenSSL's.
struct FailAt {
  FailAt(long n, bool cxx) {
    g_failed = false;
    g_cxx_armed = cxx;
    g_countdown = n;
  }
  ~FailAt() {
    g_countdown = -1;
    g_cxx_armed = false;
  }
  static bool failed() { return g_failed; }
};

}  // namespace

void* operator new(size_t n) {
  if (g_cxx_armed.load(std::memory_order_relaxed) && take_failure()) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tovira::ssh::testing {
namespace {

constexpr long kMaxPoints = 20000;

keys::PrivateKey generated(const char* algorithm, const char* param) {
  EVP_PKEY* pkey = param == nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm)
                   : std::string_view(algorithm) == "RSA"
                       ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, size_t{2048})
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, param);
  EXPECT_NE(pkey, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* text = nullptr;
  long len = BIO_get_mem_data(bio, &text);
  auto key = keys::PrivateKey::parse(std::string_view(text, static_cast<size_t>(len)));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().text());
  return std::move(key).value();
}

struct KeyCase {
  const char* name;
  const char* evp_algorithm;  // for EVP_PKEY_Q_keygen; null: Ed25519 of our own
  const char* param;
  const char* signature_algorithm;
};

keys::PrivateKey make_key(const KeyCase& c) {
  if (c.evp_algorithm == nullptr) return std::move(keys::PrivateKey::generate_ed25519()).value();
  return generated(c.evp_algorithm, c.param);
}

Bytes tampered(Bytes signature_blob) {
  if (!signature_blob.empty()) signature_blob.back() ^= 0x01;
  return signature_blob;
}

// The check's outcome with a failure at allocation n: 1 verified, 0 refused,
// -1 threw bad_alloc (which the authentication layer treats as refused).
int verify_with_failure(const keys::PublicKey& key, wire::ByteView data, wire::ByteView sig, long n, bool cxx,
                        bool& failed) {
  int outcome;
  {
    FailAt at(n, cxx);
    try {
      outcome = key.verify(data, sig).ok() ? 1 : 0;
    } catch (const std::bad_alloc&) {
      outcome = -1;
    }
    failed = FailAt::failed();
  }
  return outcome;
}

class VerifyUnderAllocationFailure : public ::testing::TestWithParam<KeyCase> {};

TEST_P(VerifyUnderAllocationFailure, NeverAcceptsABadSignatureAndStillAcceptsAGoodOne) {
  auto key = make_key(GetParam());
  const std::string_view text = "data a login signs over";
  const Bytes data(text.begin(), text.end());
  auto good = key.sign(GetParam().signature_algorithm, data);
  ASSERT_TRUE(good.ok());
  Bytes bad = tampered(*good);
  const auto& pub = key.public_key();
  ASSERT_TRUE(pub.verify(data, *good).ok());
  ASSERT_FALSE(pub.verify(data, bad).ok());

  for (bool cxx : {false, true}) {
    long points = 0;
    for (long n = 0; n < kMaxPoints; ++n) {
      bool failed = false;
      int bad_outcome = verify_with_failure(pub, data, bad, n, cxx, failed);
      EXPECT_NE(bad_outcome, 1) << "bad signature accepted with allocation " << n << " failing (cxx " << cxx << ")";
      bool good_failed = false;
      int good_outcome = verify_with_failure(pub, data, *good, n, cxx, good_failed);
      if (!failed && !good_failed) {
        // Both runs made fewer than n+1 allocations: every point was tried,
        // and a run without a failure verifies as before.
        EXPECT_EQ(good_outcome, 1);
        break;
      }
      ++points;
    }
    EXPECT_GT(points, 0) << "no allocation to fail";
    EXPECT_LT(points, kMaxPoints);
    // The library is left in working order.
    EXPECT_TRUE(pub.verify(data, *good).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, VerifyUnderAllocationFailure,
                         ::testing::Values(KeyCase{"ed25519", nullptr, nullptr, "ssh-ed25519"},
                                           KeyCase{"rsa_sha2_256", "RSA", "2048", "rsa-sha2-256"},
                                           KeyCase{"rsa_sha2_512", "RSA", "2048", "rsa-sha2-512"},
                                           KeyCase{"ecdsa_p256", "EC", "P-256", "ecdsa-sha2-nistp256"},
                                           KeyCase{"ecdsa_p384", "EC", "P-384", "ecdsa-sha2-nistp384"},
                                           KeyCase{"ecdsa_p521", "EC", "P-521", "ecdsa-sha2-nistp521"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateUnderAllocationFailure, NeverAcceptsABadCaSignature) {
  auto ca = std::move(keys::PrivateKey::generate_ed25519()).value();
  auto user = std::move(keys::PrivateKey::generate_ed25519()).value();
  keys::CertificateRequest request;
  request.key = user.public_key();
  request.key_id = "fault test";
  request.principals = {"jh"};
  request.extensions = keys::default_user_extensions();
  auto cert = keys::sign_certificate(request, ca);
  ASSERT_TRUE(cert.ok()) << cert.error().text();
  ASSERT_TRUE(cert->verify_signature().ok());
  Bytes blob = cert->blob;
  blob.back() ^= 0x01;
  auto broken = keys::Certificate::from_blob(blob);
  ASSERT_TRUE(broken.ok());
  ASSERT_FALSE(broken->verify_signature().ok());
  for (long n = 0; n < kMaxPoints; ++n) {
    bool accepted = false, failed = false;
    {
      FailAt at(n, true);
      try {
        accepted = broken->verify_signature().ok();
      } catch (const std::bad_alloc&) {
      }
      failed = FailAt::failed();
    }
    EXPECT_FALSE(accepted) << "allocation " << n;
    if (!failed) break;
  }
}

// A whole "publickey" login over an in-memory link, with a failure armed
// in OpenSSL's allocations while the server handles the signed request.
struct LoginOutcome {
  int answer = -1;  // message type the server answered with
  int handler_calls = 0;
  bool failed = false;
};

struct AcceptingHandler : Handler {
  int* calls;
  explicit AcceptingHandler(int* c) : calls(c) {}
  asio::awaitable<bool> check_key_login(std::string_view, const keys::PublicKey&) override {
    ++*calls;
    co_return true;
  }
};

LoginOutcome login_with_failure(const keys::PrivateKey& key, bool tamper, long n) {
  LoginOutcome out;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto link = std::make_shared<FakeLink>(strand);
  ServerConfig config;
  config.first_auth_rejection_delay = 0ms;
  config.auth_rejection_delay = 0ms;
  AcceptingHandler handler(&out.handler_calls);

  const auto& blob = key.public_key().blob();
  auto data = publickey_signed_data(link->session_id(), "enroll", "ssh-connection", "ssh-ed25519", blob);
  Bytes sig = std::move(key.sign("ssh-ed25519", data)).value();
  if (tamper) sig = tampered(std::move(sig));
  wire::Writer w;
  w.u8(50).string("enroll").string("ssh-connection").string("publickey").boolean(true);
  w.string("ssh-ed25519").string(blob).string(sig);
  Bytes request = std::move(w).take();
  wire::Writer service;
  service.u8(5).string("ssh-userauth");

  asio::co_spawn(strand, run_userauth(*link, config, handler), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        link->send(Bytes(service.bytes().begin(), service.bytes().end()));
        (void)co_await link->recv();
        {
          FailAt at(n, false);
          link->send(request);
          Bytes answer = co_await link->recv();
          out.failed = FailAt::failed();
          out.answer = answer.empty() ? 0 : answer[0];
        }
        link->client_disconnect();
      },
      asio::detached);
  io.run_for(10s);
  return out;
}

TEST(LoginUnderCryptoFailure, FailsClosed) {
  auto key = std::move(keys::PrivateKey::generate_ed25519()).value();
  for (bool tamper : {true, false}) {
    long n = 0;
    for (; n < kMaxPoints; ++n) {
      auto out = login_with_failure(key, tamper, n);
      ASSERT_TRUE(out.answer == 51 || out.answer == 52) << "answer " << out.answer << " at allocation " << n;
      if (tamper || out.answer == 51) {
        EXPECT_EQ(out.answer, 51) << "allocation " << n;
        EXPECT_EQ(out.handler_calls, 0) << "handler asked without a verified signature, allocation " << n;
      }
      if (!out.failed) {
        // No failure was reached: the login runs as it does normally.
        EXPECT_EQ(out.answer, tamper ? 51 : 52);
        break;
      }
    }
    EXPECT_GT(n, 0) << "no allocation to fail";
  }
}

}  // namespace
}  // namespace tovira::ssh::testing

int main(int argc, char** argv) {
  // Must come before OpenSSL's first allocation.
  if (CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) != 1) {
    std::fprintf(stderr, "OpenSSL allocated before the counting functions could be installed\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
