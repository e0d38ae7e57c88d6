/*
 * Computes the hybrid ML-KEM-768 plus X25519 exchange from both sides and hashes the two shared
 * secrets into one 32-byte K. The server splits the client share, encapsulates to its ML-KEM key,
 * does X25519 with a fresh key pair, and answers with ciphertext followed by its X25519 public
 * key. The client calls mlkem768x25519_client_start, sends the share, and later passes the same
 * state to mlkem768x25519_client_finish. Both sides must combine the secrets in the same order for
 * K to agree.
 */
#include "crypto/hybrid_kex.hpp"

#include <openssl/evp.h>

#include "crypto/mlkem768.hpp"
#include "crypto/x25519.hpp"

namespace tovira::crypto {
namespace {

using wire::ByteView;

// K = SHA-256(pq || classical).
Result<SecretBytes> combine(const SecretBytes& pq, const SecretBytes& classical) {
  SecretBytes k(kMlkem768X25519SecretBytes);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  // The length check ensures all 32 bytes of k were written; any failed step yields an error
  // instead of a partial key.
  const bool good = ctx && EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, pq.data(), pq.size()) == 1 &&
                    EVP_DigestUpdate(ctx, classical.data(), classical.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, k.data(), &len) == 1 && len == k.size();
  EVP_MD_CTX_free(ctx);
  if (!good) return Error("mlkem768x25519: SHA-256 failed");
  return k;
}

}  // namespace

Result<HybridServerResult> mlkem768x25519_server(ByteView client_share) {
  // Checking the length first keeps the split in range: 1184 + 32 = 1216 bytes, split at 1184.
  if (client_share.size() != kMlkem768X25519ClientShareBytes)
    return Error(fmt::format("mlkem768x25519 client share: {} bytes, expected {}", client_share.size(),
                             kMlkem768X25519ClientShareBytes));
  const ByteView ek = client_share.first(mlkem768::kEncapsKeyBytes);
  const ByteView client_x25519 = client_share.subspan(mlkem768::kEncapsKeyBytes);

  TV_TRY_CTX(auto enc, mlkem768::encapsulate(ek), "mlkem768x25519 client share");
  TV_TRY(auto ours, x25519::generate());
  TV_TRY_CTX(auto classical, x25519::shared_secret(ours.private_key.view(), client_x25519),
             "mlkem768x25519 client share");
  TV_TRY(auto k, combine(enc.shared_secret, classical));

  // reply starts as the ML-KEM ciphertext and gets the X25519 key appended, matching the client's
  // split at kCiphertextBytes.
  HybridServerResult out{std::move(enc.ciphertext), std::move(k)};
  out.reply.insert(out.reply.end(), ours.public_key.begin(), ours.public_key.end());
  return out;
}

Result<HybridClientState> mlkem768x25519_client_start() {
  TV_TRY(auto kem, mlkem768::generate_key_pair());
  TV_TRY(auto ecdh, x25519::generate());
  HybridClientState st{std::move(kem.encaps_key), std::move(kem.decaps_key), std::move(ecdh.private_key)};
  // The X25519 key goes after the encapsulation key, matching the server's split at
  // kEncapsKeyBytes.
  st.share.insert(st.share.end(), ecdh.public_key.begin(), ecdh.public_key.end());
  return st;
}

Result<SecretBytes> mlkem768x25519_client_finish(const HybridClientState& state, ByteView server_reply) {
  if (server_reply.size() != kMlkem768X25519ServerReplyBytes)
    return Error(fmt::format("mlkem768x25519 server reply: {} bytes, expected {}", server_reply.size(),
                             kMlkem768X25519ServerReplyBytes));
  const ByteView ct = server_reply.first(mlkem768::kCiphertextBytes);
  const ByteView server_x25519 = server_reply.subspan(mlkem768::kCiphertextBytes);
  // Under implicit rejection, a bad ciphertext gives a different K here rather than an error.
  TV_TRY_CTX(auto pq, mlkem768::decapsulate(state.mlkem_decaps_key.view(), ct), "mlkem768x25519 server reply");
  TV_TRY_CTX(auto classical, x25519::shared_secret(state.x25519_private_key.view(), server_x25519),
             "mlkem768x25519 server reply");
  return combine(pq, classical);
}

}  // namespace tovira::crypto
