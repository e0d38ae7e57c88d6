// Between SSH key parts and OpenSSL keys: public keys from the fields of a
// key blob and private keys from the numbers of a key file, each checked (RSA
// sizes and exponents, EC points on their curve, a private half that matches
// its public one); the public blob of an OpenSSL private key; canonical
// mpints; OpenSSL's error reasons in error texts.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "keys/detail.hpp"
#include "keys/keys.hpp"

namespace tovira::keys {

using detail::Bn;
using detail::crypto_error;
using detail::curve_id;
using detail::Pkey;
using wire::ByteView;
using wire::Bytes;

namespace {

// RSA moduli outside these bounds are refused: smaller ones are weak (as in
// OpenSSH), larger ones only cost time.
constexpr int kRsaMinBits = 1024;
// Both bounds are inclusive: rsa_public_pkey refuses only bit counts strictly below the minimum or
// above the maximum, so a modulus of exactly 1024 or 16384 bits passes.
constexpr int kRsaMaxBits = 16384;

// These deleters let unique_ptr free OpenSSL contexts, parameter builders and parameter arrays on
// every early return of the key builders below.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;

// Gives the OpenSSL group name of an EC key type. Any type other than P-384 or P-521, non-EC types
// included, maps to P-256.
const char* openssl_group(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return "P-384";
    case KeyType::EcdsaP521: return "P-521";
    default: return "P-256";
  }
}
// Gives the byte length of one curve coordinate, which is also the longest private scalar allowed.
// P-521's 521 bits round up to 66 bytes, and every other type gets 32, matching openssl_group.
size_t field_bytes(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return 48;
    case KeyType::EcdsaP521: return 66;
    default: return 32;
  }
}

// Turns everything pushed on the builder into an EVP_PKEY of algorithm `name`; `selection` asks
// for a public-only key or a full key pair. The builder is converted to a param array first, so
// all parts must be pushed before this call. Any failed step becomes a crypto error carrying
// OpenSSL's reason.
Result<Pkey> pkey_from_params(const char* name, int selection, OSSL_PARAM_BLD* bld) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    return crypto_error("building the key failed");
  }
  return Pkey(raw);
}

// Converts a big-endian magnitude to a BIGNUM, with secret numbers allocated from OpenSSL's secure
// heap. It returns an empty Bn on allocation or conversion failure, so callers test it for null.
// An empty magnitude gives zero.
Bn bn_from(ByteView magnitude, bool secret) {
  Bn bn(secret ? BN_secure_new() : BN_new());
  if (bn && !BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), bn.get())) bn.reset();
  return bn;
}

// A BIGNUM parameter of a key as big-endian magnitude bytes.
Result<Bytes> bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return crypto_error(fmt::format("reading key part {}", name));
  Bn bn(raw);
  // BN_num_bytes counts no leading zero bytes, so the result is the minimal magnitude, and zero
  // comes out empty.
  Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

Result<Bytes> ec_public_point(const EVP_PKEY* pkey) {
  size_t len = 0;
  // The first query passes no buffer and only learns the length. The second fills the buffer, and
  // the resize keeps just the bytes actually written.
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1) {
    return crypto_error("reading the EC public point");
  }
  Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1) {
    return crypto_error("reading the EC public point");
  }
  out.resize(len);
  return out;
}

}  // namespace

namespace detail {

// Describes only the newest error on this thread's OpenSSL queue, falling back to its hex code
// when no reason string exists. It then clears the whole queue, so a later failure is never
// described with a stale reason.
std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code) {
    const char* reason = ERR_reason_error_string(code);
    out = reason ? reason : fmt::format("error {:#x}", code);
  } else {
    out = "crypto library failure";
  }
  ERR_clear_error();
  return out;
}

Error crypto_error(std::string_view what) {
  return Error(fmt::format("{}: {}", what, detail::openssl_reason()));
}

// Checks the canonical SSH mpint form and strips the sign byte. Empty means zero and is accepted;
// a set top bit means negative. A leading zero is allowed only before a byte with its top bit set:
// 00 80 01 yields 80 01, while 00 7f or a lone 00 is refused.
std::optional<ByteView> mpint_magnitude(ByteView m) {
  if (m.empty()) return m;
  if (m[0] & 0x80) return std::nullopt;  // negative
  if (m[0] == 0) {
    if (m.size() == 1 || !(m[1] & 0x80)) return std::nullopt;  // needless leading zero
    return m.subspan(1);
  }
  return m;
}

Result<Pkey> ec_public_pkey(KeyType type, ByteView point) {
  // Only uncompressed SEC1 points pass, meaning 0x04 followed by X and Y. That is 1 + 2*32 = 65
  // bytes for P-256 and 1 + 2*66 = 133 for P-521.
  if (point.size() != 1 + 2 * field_bytes(type) || point[0] != 0x04) {
    return Error(fmt::format("EC public point for {} has the wrong form", curve_id(type)));
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, openssl_group(type), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return crypto_error("building the EC key failed");
  }
  TV_TRY(Pkey pkey, pkey_from_params("EC", EVP_PKEY_PUBLIC_KEY, bld.get()));
  // Building from data does not prove the point lies on the curve; the public check does, so a
  // point off the curve is refused before any signature is checked against it.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return crypto_error("EC public point is not valid");
  return pkey;
}

Result<Pkey> rsa_public_pkey(ByteView e_mpint, ByteView n_mpint) {
  auto e = detail::mpint_magnitude(e_mpint);
  auto n = detail::mpint_magnitude(n_mpint);
  if (!e || !n) return Error("RSA key has a malformed number");
  // The exponent must be odd, at least 3 and at most 8 bytes. For example, 01 00 01 (65537)
  // passes, while a lone 02, a lone 01, zero (empty) or a 9-byte value fails.
  if (e->empty() || !((*e)[e->size() - 1] & 1) || e->size() > 8 || (e->size() == 1 && (*e)[0] < 3)) {
    return Error("RSA public exponent is not valid");
  }
  Bn nb = bn_from(*n, false), eb = bn_from(*e, false);
  if (!nb || !eb) return crypto_error("building the RSA key failed");
  int bits = BN_num_bits(nb.get());
  if (bits < kRsaMinBits || bits > kRsaMaxBits) {
    return Error(fmt::format("RSA modulus of {} bits is outside {} to {} bits", bits, kRsaMinBits, kRsaMaxBits));
  }
  // Once the bit-length check has passed, an even modulus can only be rejected explicitly here; a
  // product of two odd primes is always odd.
  if (!BN_is_odd(nb.get())) return Error("RSA modulus is even");
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get())) {
    return crypto_error("building the RSA key failed");
  }
  return pkey_from_params("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

Result<Pkey> ed25519_private_from_seed(ByteView seed) {
  if (seed.size() != 32) return Error("Ed25519 private key is not 32 bytes");
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return crypto_error("building the Ed25519 key failed");
  return pkey;
}

// Builds a full RSA key pair from the numbers of a key file. The CRT exponents are not passed in,
// so they are derived below as d mod (p-1) and d mod (q-1).
Result<Pkey> rsa_private_from_parts(ByteView n_m, ByteView e_m, ByteView d_m, ByteView p_m, ByteView q_m,
                                    ByteView iqmp_m) {
  // Check the public half's limits first.
  TV_CHECK(rsa_public_pkey(e_m, n_m));
  auto n = mpint_magnitude(n_m), e = mpint_magnitude(e_m), d = mpint_magnitude(d_m), p = mpint_magnitude(p_m),
       q = mpint_magnitude(q_m), iqmp = mpint_magnitude(iqmp_m);
  if (!n || !e || !d || !p || !q || !iqmp) return Error("RSA key has a malformed number");
  // d, p, q and iqmp are secret, so they and the derived values live on the secure heap, like the
  // BN_CTX used to compute with them.
  Bn nb = bn_from(*n, false), eb = bn_from(*e, false), db = bn_from(*d, true), pb = bn_from(*p, true),
     qb = bn_from(*q, true), iqmpb = bn_from(*iqmp, true);
  Bn dp(BN_secure_new()), dq(BN_secure_new()), pm1(BN_secure_new()), qm1(BN_secure_new()), prod(BN_secure_new());
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  if (!nb || !eb || !db || !pb || !qb || !iqmpb || !dp || !dq || !pm1 || !qm1 || !prod || !ctx) {
    return crypto_error("building the RSA key failed");
  }
  // A p or q of one would make p-1 or q-1 zero, and those are the divisors for the CRT exponents
  // below.
  if (BN_is_zero(db.get()) || BN_is_zero(pb.get()) || BN_is_zero(qb.get()) || BN_is_zero(iqmpb.get()) ||
      BN_is_one(pb.get()) || BN_is_one(qb.get())) {
    return Error("RSA private key is not valid");
  }
  if (!BN_mul(prod.get(), pb.get(), qb.get(), ctx.get())) return crypto_error("building the RSA key failed");
  // The factors must multiply back to the modulus exactly. For example, p = 61 and q = 53 fit only
  // n = 3233.
  if (BN_cmp(prod.get(), nb.get()) != 0) return Error("RSA private key does not match its modulus");
  // Marks d so that the reductions below take OpenSSL's constant-time paths.
  BN_set_flags(db.get(), BN_FLG_CONSTTIME);
  if (!BN_sub(pm1.get(), pb.get(), BN_value_one()) || !BN_sub(qm1.get(), qb.get(), BN_value_one()) ||
      !BN_mod(dp.get(), db.get(), pm1.get(), ctx.get()) || !BN_mod(dq.get(), db.get(), qm1.get(), ctx.get())) {
    return crypto_error("building the RSA key failed");
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, db.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, pb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, qb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmpb.get())) {
    return crypto_error("building the RSA key failed");
  }
  return pkey_from_params("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

// Builds an EC key pair. The scalar must be nonzero (not empty) and no longer than one coordinate,
// the point is validated by ec_public_pkey first, and after building, the pairwise check confirms
// the scalar really produces that point.
Result<Pkey> ecdsa_private_from_parts(KeyType type, ByteView point, ByteView d_m) {
  auto d = mpint_magnitude(d_m);
  if (!d || d->empty() || d->size() > field_bytes(type)) return Error("EC private key has a malformed number");
  TV_CHECK(ec_public_pkey(type, point));
  Bn db = bn_from(*d, true);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!db || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, openssl_group(type), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, db.get())) {
    return crypto_error("building the EC key failed");
  }
  TV_TRY(Pkey pkey, pkey_from_params("EC", EVP_PKEY_KEYPAIR, bld.get()));
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    // The queue is cleared because this error text carries a fixed reason instead of OpenSSL's.
    ERR_clear_error();
    return Error("EC private key does not match its public point");
  }
  return pkey;
}

// Derives the SSH public blob from whichever OpenSSL key was loaded, then parses that blob back
// through PublicKey::from_blob to form the public half, and finally wraps the OpenSSL key as the
// private data.
Result<PrivateKey> PrivateKeyData::make(Pkey pkey, std::string comment) {
  wire::Writer w;
  if (EVP_PKEY_is_a(pkey.get(), "ED25519")) {
    uint8_t pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1 || len != 32) {
      return crypto_error("reading the Ed25519 public key");
    }
    // The Ed25519 blob holds the string "ssh-ed25519" and then the 32 raw public bytes as a
    // string.
    w.string("ssh-ed25519").string(ByteView(pub, 32));
  } else if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
    TV_TRY(Bytes e, bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E));
    TV_TRY(Bytes n, bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N));
    // The RSA blob order is e before n, both written as mpints from their minimal magnitudes.
    w.string("ssh-rsa").mpint_unsigned(e).mpint_unsigned(n);
  } else if (EVP_PKEY_is_a(pkey.get(), "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
      return Error("EC key without a named curve is not supported");
    }
    // Only the three NIST curves map to key types; any other named curve is refused below.
    int nid = OBJ_txt2nid(group);
    KeyType type;
    if (nid == NID_X9_62_prime256v1) {
      type = KeyType::EcdsaP256;
    } else if (nid == NID_secp384r1) {
      type = KeyType::EcdsaP384;
    } else if (nid == NID_secp521r1) {
      type = KeyType::EcdsaP521;
    } else {
      return Error(fmt::format("EC curve {} is not supported", detail::printable(group)));
    }
    // The point as uncompressed bytes, whatever form the file held.
    EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
    TV_TRY(Bytes point, ec_public_point(pkey.get()));
    // The EC blob holds the algorithm name, the curve identifier and then the point.
    w.string(algorithm_name(type)).string(curve_id(type)).string(point);
  } else {
    return Error(fmt::format("private key type {} is not supported",
                             detail::printable(EVP_PKEY_get0_type_name(pkey.get()) ? EVP_PKEY_get0_type_name(pkey.get())
                                                                                   : "unknown")));
  }
  TV_TRY(PublicKey pub, PublicKey::from_blob(w.bytes()));
  auto d = std::make_unique<PrivateKeyData>();
  d->pkey = std::move(pkey);
  return PrivateKey(std::move(d), std::move(pub), std::move(comment));
}

}  // namespace detail

}  // namespace tovira::keys
