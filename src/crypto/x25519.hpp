// X25519 (RFC 7748) through libcrypto, for the key exchanges that use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "crypto/secret.hpp"

namespace tovira::crypto::x25519 {

inline constexpr size_t kKeyBytes = 32;

struct KeyPair {
  SecretBytes private_key;                     // kKeyBytes
  std::array<uint8_t, kKeyBytes> public_key;
};

Result<KeyPair> generate();

// The shared secret of our private key and the peer's public key. A peer key
// of the wrong length, or one that gives the all-zero secret (a small-order
// point), is refused.
Result<SecretBytes> shared_secret(wire::ByteView private_key, wire::ByteView peer_public_key);

}  // namespace tovira::crypto::x25519
