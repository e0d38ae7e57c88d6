// One-line OpenSSH public-key and certificate texts ("algorithm base64
// [comment]"): parsing must never crash, and what parses writes back to a
// line that parses to the same key or certificate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keys/certificate.hpp"
#include "keys/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovira::keys;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto key = PublicKey::from_openssh_text(line); key.ok()) {
    auto again = PublicKey::from_openssh_text(key->openssh_text());
    if (!again.ok() || !(*again == *key)) __builtin_trap();
  }

  if (auto cert = Certificate::from_openssh_text(line); cert.ok()) {
    auto again = Certificate::from_openssh_text(cert->openssh_text());
    if (!again.ok() || again->blob != cert->blob) __builtin_trap();
  }
  return 0;
}
