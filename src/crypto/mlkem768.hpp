// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203
// (parameters k = 3, eta1 = eta2 = 2, du = 10, dv = 4).
//
// Every operation runs in time independent of secret data. Hashing (SHA3-256,
// SHA3-512, SHAKE128, SHAKE256) comes from OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "crypto/secret.hpp"

namespace tovira::crypto::mlkem768 {

inline constexpr size_t kEncapsKeyBytes = 1184;
inline constexpr size_t kDecapsKeyBytes = 2400;
inline constexpr size_t kCiphertextBytes = 1088;
inline constexpr size_t kSharedSecretBytes = 32;
// Length of each of the seeds d and z (key generation) and m (encapsulation).
inline constexpr size_t kSeedBytes = 32;

struct KeyPair {
  wire::Bytes encaps_key;   // kEncapsKeyBytes
  SecretBytes decaps_key;   // kDecapsKeyBytes
};

struct Encapsulation {
  wire::Bytes ciphertext;     // kCiphertextBytes
  SecretBytes shared_secret;  // kSharedSecretBytes
};

// Key generation from fresh random seeds.
Result<KeyPair> generate_key_pair();
// Deterministic key generation from the seeds d and z (32 bytes each).
Result<KeyPair> key_pair_from_seeds(wire::ByteView d, wire::ByteView z);

// The encapsulation-key check: the length, and every 12-bit coefficient of
// the encoded vector below q = 3329.
Status check_encaps_key(wire::ByteView ek);
// The decapsulation-key check: the length, and the hash of the embedded
// encapsulation key matching the one stored beside it.
Status check_decaps_key(wire::ByteView dk);

// Encapsulation to a peer's key with a fresh random message; the key is
// checked first and refused when it fails check_encaps_key.
Result<Encapsulation> encapsulate(wire::ByteView ek);
// Deterministic encapsulation with the message m (32 bytes); same checks.
Result<Encapsulation> encapsulate_with_message(wire::ByteView ek, wire::ByteView m);

// Decapsulation with implicit rejection: a ciphertext that does not
// re-encrypt to itself yields a pseudo-random secret derived from the key's
// z and the ciphertext, never an error. Errors are only for wrong lengths and
// a decapsulation key that fails check_decaps_key.
Result<SecretBytes> decapsulate(wire::ByteView dk, wire::ByteView ciphertext);

}  // namespace tovira::crypto::mlkem768
