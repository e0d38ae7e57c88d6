// Private-key files of every accepted form (OpenSSH, PKCS#8, PKCS#1, SEC1,
// PuTTY v2 and v3): reading must never crash, a key that reads signs what
// its public key verifies, and it writes back as an OpenSSH file that reads
// as the same key with the same comment. Not checked for RSA keys from the
// PEM forms: those are taken as OpenSSL reads them and checked by a test
// signature only, so parts that OpenSSL does not sign with may not fit the
// others, and the OpenSSH reader refuses such parts.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "keys/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovira;
  using namespace tovira::keys;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = PrivateKey::parse(text);
  if (!key.ok()) return 0;

  static constexpr std::string_view kMessage = "fuzz";
  for (const std::string& algorithm : key->signature_algorithms()) {
    auto signature = key->sign(algorithm, wire::as_bytes(kMessage));
    if (!signature.ok() || !key->public_key().verify(wire::as_bytes(kMessage), *signature).ok()) __builtin_trap();
  }

  const std::string_view body = text.substr(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  if (key->type() == KeyType::Rsa && body.starts_with("-----BEGIN ") && !body.starts_with("-----BEGIN OPENSSH"))
    return 0;
  auto written = key->to_openssh_text();
  if (!written.ok()) {
    // Only the key types that cannot be written may fail here.
    if (key->type() != KeyType::SkEd25519 && key->type() != KeyType::SkEcdsaP256) __builtin_trap();
    return 0;
  }
  auto again = PrivateKey::parse(*written);
  if (!again.ok() || !(again->public_key() == key->public_key()) || again->comment() != key->comment())
    __builtin_trap();
  return 0;
}
