// Public-key and certificate blobs from a client (a publickey login offers
// either): parsing must never crash, checking a certificate's signature must
// never crash whatever the CA key and signature hold, and what parses keeps
// the input as its blob and reads back from its one-line text form.
#include <cstddef>
#include <cstdint>

#include "keys/certificate.hpp"
#include "keys/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovira;
  using namespace tovira::keys;
  const wire::ByteView input(data, size);
  const wire::Bytes bytes(input.begin(), input.end());

  if (auto key = PublicKey::from_blob(input); key.ok()) {
    if (key->blob() != bytes) __builtin_trap();
    (void)key->fingerprint_sha256();
    auto again = PublicKey::from_openssh_text(key->openssh_text("comment"));
    if (!again.ok() || !(*again == *key)) __builtin_trap();
  }

  if (auto cert = Certificate::from_blob(input); cert.ok()) {
    if (cert->blob != bytes) __builtin_trap();
    (void)cert->verify_signature();
    auto again = Certificate::from_openssh_text(cert->openssh_text("comment"));
    if (!again.ok() || again->blob != cert->blob || again->key_id != cert->key_id || !(again->key == cert->key) ||
        !(again->signature_key == cert->signature_key))
      __builtin_trap();
  }
  return 0;
}
