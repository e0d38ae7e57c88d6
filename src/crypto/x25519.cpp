/*
 * Wraps libcrypto's X25519. generate draws a random private key and asks libcrypto for the
 * matching public key. shared_secret loads both raw keys, derives the secret and refuses an
 * all-zero result. Private bytes live in SecretBytes, so on every early return they are zeroed
 * when the local is destroyed.
 */
#include "crypto/x25519.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tovira::crypto::x25519 {
namespace {

// These deleters let unique_ptr release libcrypto keys and contexts on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

Result<KeyPair> generate() {
  KeyPair kp{SecretBytes(kKeyBytes), {}};
  if (RAND_priv_bytes(kp.private_key.data(), kKeyBytes) != 1) return Error("X25519: random generator failed");
  // The random bytes are used as they are, because X25519 clamps the scalar itself and so any 32
  // bytes form a private key.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.private_key.data(), kKeyBytes));
  size_t len = kKeyBytes;
  // len is an in/out size: libcrypto writes the count it produced, and that count must be exactly
  // kKeyBytes.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), kp.public_key.data(), &len) != 1 || len != kKeyBytes)
    return Error("X25519: key generation failed");
  return kp;
}

Result<SecretBytes> shared_secret(wire::ByteView private_key, wire::ByteView peer_public_key) {
  if (private_key.size() != kKeyBytes) return Error("X25519: private key must be 32 bytes");
  if (peer_public_key.size() != kKeyBytes)
    return Error(fmt::format("X25519 public key: {} bytes, expected {}", peer_public_key.size(), kKeyBytes));
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeyBytes));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), kKeyBytes));
  if (!ours || !peer) return Error("X25519: cannot load key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  SecretBytes out(kKeyBytes);
  size_t len = kKeyBytes;
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == kKeyBytes;
  // libcrypto already refuses an all-zero result; check it here as well so
  // the refusal does not rest on that.
  uint8_t acc = 0;
  // OR-ing every byte gives zero only when all 32 bytes are zero.
  for (uint8_t b : out.view()) acc |= b;
  if (!derived || acc == 0) return Error("X25519: shared secret derivation failed (invalid public key)");
  return out;
}

}  // namespace tovira::crypto::x25519
