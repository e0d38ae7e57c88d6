/*
 * Endpoint ids are 32-byte Ed25519 public keys written as 64 hexadecimal digits. parse_endpoint_id
 * decodes the digits, then is_ed25519_point checks with OpenSSL BIGNUM arithmetic that the bytes
 * encode a point on the curve. SecretKey holds a 32-byte seed, either given or filled from
 * RAND_bytes, zeroed on destruction, and public_id derives the id from it through an OpenSSL raw
 * Ed25519 key.
 */
#include "p2p/identity.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/text.hpp"
#include "base/wire.hpp"

namespace tovira::p2p {
namespace {

// Both cases are accepted; -1 marks a non-hex character so the caller rejects the whole text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr bn() { return BnPtr(BN_new()); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

std::string EndpointId::to_hex() const { return text::hex(bytes); }

bool is_ed25519_point(std::span<const uint8_t, 32> key) {
  // y is the little-endian number with the top bit cleared; the top bit is the
  // sign of x. The point exists when y < p and (y^2 - 1) / (d y^2 + 1) is a
  // square mod p; x = 0 with the sign bit set is not a valid encoding.
  uint8_t be[32];
  // BN_bin2bn reads big-endian, so the bytes are reversed; the sign bit then sits in be[0].
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !w || !e || !one) return false;
  // p = 2^255 - 19
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  // A y of p or more is a non-canonical encoding and is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());
  // u = y^2 - 1, v = d y^2 + 1
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());  // x^2
  // x^2 = 0 gives x = 0, whose encoding is valid only with the sign bit clear.
  if (BN_is_zero(w.get())) return !x_sign;
  // Euler's criterion: w^((p-1)/2) == 1
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  // Here w is nonzero, so the power is 1 for a square and p - 1 otherwise.
  return BN_is_one(t.get());
}

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  if (text.size() != 64) return Error("not an endpoint id: expected 64 hexadecimal digits");
  EndpointId id;
  for (size_t i = 0; i < 32; ++i) {
    // Digit pairs fill bytes in text order: "ab" gives hi 10, lo 11, byte 0xab.
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("not an endpoint id: expected 64 hexadecimal digits");
    id.bytes[i] = uint8_t(hi << 4 | lo);
  }
  // Well-formed hex is not enough: the bytes must also decode to a curve point.
  if (!is_ed25519_point(id.bytes)) return Error("not an endpoint id: not an Ed25519 public key");
  return id;
}

SecretKey::SecretKey(std::span<const uint8_t, 32> seed) { std::copy(seed.begin(), seed.end(), seed_.begin()); }

SecretKey& SecretKey::operator=(const SecretKey& other) {
  seed_ = other.seed_;
  return *this;
}

SecretKey::~SecretKey() { wire::secure_zero(seed_.data(), seed_.size()); }

Result<SecretKey> SecretKey::generate() {
  SecretKey key;
  // RAND_bytes returns 1 only on success; any other value becomes an error instead of a key from
  // an unfilled seed.
  if (RAND_bytes(key.seed_.data(), int(key.seed_.size())) != 1) return Error("generating an Ed25519 key: no randomness");
  return key;
}

Result<EndpointId> SecretKey::public_id() const {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  if (!pkey) return Error("not an Ed25519 key");
  EndpointId id;
  size_t len = id.bytes.size();
  // The raw public key must fill exactly the 32 bytes of the id.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), id.bytes.data(), &len) != 1 || len != 32)
    return Error("not an Ed25519 key");
  return id;
}

}  // namespace tovira::p2p
