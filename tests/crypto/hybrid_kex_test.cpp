// The mlkem768x25519-sha256 computation: both sides agree, the wire layout and
// the combination of the two secrets are as the method defines them, and bad
// shares are refused.
#include "crypto/hybrid_kex.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/text.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/x25519.hpp"

namespace tovira::crypto {
namespace {

using wire::Bytes;
using wire::ByteView;

std::string hex(ByteView b) { return text::hex(b); }

TEST(Mlkem768X25519, ClientAndServerAgree) {
  auto client = mlkem768x25519_client_start();
  ASSERT_TRUE(client.ok()) << client.error().alternate();
  ASSERT_EQ(client->share.size(), kMlkem768X25519ClientShareBytes);
  auto server = mlkem768x25519_server(client->share);
  ASSERT_TRUE(server.ok()) << server.error().alternate();
  ASSERT_EQ(server->reply.size(), kMlkem768X25519ServerReplyBytes);
  auto k = mlkem768x25519_client_finish(*client, server->reply);
  ASSERT_TRUE(k.ok()) << k.error().alternate();
  EXPECT_EQ(k->size(), 32u);
  EXPECT_EQ(hex(k->view()), hex(server->shared_secret.view()));

  // A changed ciphertext byte is not an error (implicit rejection) but gives
  // a different secret; so does a different server X25519 key.
  for (size_t at : {size_t(0), size_t(1087), size_t(1088 + 31)}) {
    Bytes bad = server->reply;
    bad[at] ^= 0x01;
    auto k2 = mlkem768x25519_client_finish(*client, bad);
    if (!k2.ok()) continue;  // a flipped X25519 bit may land on a refused point
    EXPECT_NE(hex(k2->view()), hex(server->shared_secret.view())) << "byte " << at;
  }
}

// K = SHA-256(ML-KEM secret || X25519 secret), with the ML-KEM part first in
// both the share and the reply, recomputed from the parts.
TEST(Mlkem768X25519, LayoutAndCombination) {
  auto kem = mlkem768::generate_key_pair();
  auto ecdh = x25519::generate();
  ASSERT_TRUE(kem.ok() && ecdh.ok());
  Bytes share = kem->encaps_key;
  share.insert(share.end(), ecdh->public_key.begin(), ecdh->public_key.end());

  auto server = mlkem768x25519_server(share);
  ASSERT_TRUE(server.ok()) << server.error().alternate();
  const ByteView reply = server->reply;
  auto pq = mlkem768::decapsulate(kem->decaps_key.view(), reply.first(1088));
  auto cl = x25519::shared_secret(ecdh->private_key.view(), reply.subspan(1088));
  ASSERT_TRUE(pq.ok() && cl.ok());
  Bytes joined(pq->view().begin(), pq->view().end());
  joined.insert(joined.end(), cl->view().begin(), cl->view().end());
  uint8_t want[SHA256_DIGEST_LENGTH];
  SHA256(joined.data(), joined.size(), want);
  EXPECT_EQ(hex(server->shared_secret.view()), hex(ByteView(want)));
}

TEST(Mlkem768X25519, BadClientShareRefused) {
  auto client = mlkem768x25519_client_start();
  ASSERT_TRUE(client.ok()) << client.error().alternate();
  const Bytes& good = client->share;

  Bytes unreduced = good;
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;  // first coefficient 4095
  Bytes zero_point = good;
  std::fill(zero_point.begin() + 1184, zero_point.end(), 0);  // X25519 small-order point
  struct Case {
    const char* name;
    Bytes share;
    const char* error;  // outermost text, then the cause
  };
  const Case cases[] = {
      {"empty", {}, "mlkem768x25519 client share: 0 bytes, expected 1216"},
      {"ML-KEM key only", Bytes(good.begin(), good.begin() + 1184),
       "mlkem768x25519 client share: 1184 bytes, expected 1216"},
      {"one byte short", Bytes(good.begin(), good.end() - 1), "mlkem768x25519 client share: 1215 bytes, expected 1216"},
      {"one byte long", [&] { Bytes b = good; b.push_back(0); return b; }(),
       "mlkem768x25519 client share: 1217 bytes, expected 1216"},
      {"unreduced ML-KEM key", unreduced,
       "mlkem768x25519 client share: ML-KEM-768 encapsulation key: coefficient not reduced modulo 3329"},
      {"all-zero X25519 key", zero_point,
       "mlkem768x25519 client share: X25519: shared secret derivation failed (invalid public key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mlkem768x25519_server(c.share);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), c.error);
  }
}

TEST(Mlkem768X25519, BadServerReplyRefused) {
  auto client = mlkem768x25519_client_start();
  ASSERT_TRUE(client.ok()) << client.error().alternate();
  for (size_t len : {size_t(0), size_t(1088), size_t(1119), size_t(1121)}) {
    auto k = mlkem768x25519_client_finish(*client, Bytes(len, 1));
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().text(), fmt::format("mlkem768x25519 server reply: {} bytes, expected 1120", len));
  }
}

}  // namespace
}  // namespace tovira::crypto
