// The computation of the SSH key exchange "mlkem768x25519-sha256": ML-KEM-768
// combined with X25519, the shared secret hashed with SHA-256.
//
//   client share  C_INIT  = ML-KEM-768 encapsulation key (1184) || X25519 public key (32)
//   server reply  S_REPLY = ML-KEM-768 ciphertext (1088)        || X25519 public key (32)
//   K = SHA-256(ML-KEM shared secret || X25519 shared secret)
//
// K is 32 bytes and goes into the exchange hash and the key derivation as an
// SSH string, not as an mpint.
#pragma once

#include <cstddef>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "crypto/secret.hpp"

namespace tovira::crypto {

inline constexpr size_t kMlkem768X25519ClientShareBytes = 1184 + 32;
inline constexpr size_t kMlkem768X25519ServerReplyBytes = 1088 + 32;
inline constexpr size_t kMlkem768X25519SecretBytes = 32;

struct HybridServerResult {
  wire::Bytes reply;          // S_REPLY
  SecretBytes shared_secret;  // K
};

// The server's side: checks the client's share (length, ML-KEM key check,
// X25519 key), encapsulates to it and answers with a fresh X25519 key.
Result<HybridServerResult> mlkem768x25519_server(wire::ByteView client_share);

// The client's side, in two steps: make the share, then finish with the
// server's reply.
struct HybridClientState {
  wire::Bytes share;               // C_INIT
  SecretBytes mlkem_decaps_key;
  SecretBytes x25519_private_key;
};
Result<HybridClientState> mlkem768x25519_client_start();
Result<SecretBytes> mlkem768x25519_client_finish(const HybridClientState& state, wire::ByteView server_reply);

}  // namespace tovira::crypto
