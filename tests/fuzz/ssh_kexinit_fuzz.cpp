// The client's KEXINIT: parsing never crashes; what parses negotiates
// against the server's offer without crashing, and whatever is chosen is
// something both sides offered.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ssh/messages.hpp"
#include "ssh/transport_cipher.hpp"

namespace {

namespace ssh = tovira::ssh;

// Exact string match by linear search; an empty list never matches, so a chosen name must appear
// word for word.
bool offered(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept across runs; key exchange and host key are fixed lists here, while ciphers
  // and MACs are the library's default offers, so every chosen cipher comes from that default
  // list.
  static const ssh::ServerAlgorithms server{
      .kex = {"mlkem768x25519-sha256", "curve25519-sha256", "diffie-hellman-group14-sha256"},
      .host_key = {"ssh-ed25519", "rsa-sha2-512"},
      .ciphers = ssh::default_ciphers(),
      .macs = ssh::default_macs(),
  };
  auto kexinit = ssh::parse_kexinit(tovira::wire::ByteView(data, size));
  if (!kexinit.ok()) return 0;
  (void)ssh::guessed_packet_is_wrong(*kexinit, server);
  // No common algorithm in some category is an ordinary failure, not a trap.
  auto chosen = ssh::negotiate(*kexinit, server);
  if (!chosen.ok()) return 0;
  using K = ssh::KexInit;
  // Each chosen name must be in both the server's list and the client's list for the same
  // category.
  if (!offered(server.kex, chosen->kex) || !offered((*kexinit)[K::kex], chosen->kex)) __builtin_trap();
  if (!offered(server.host_key, chosen->host_key) || !offered((*kexinit)[K::host_key], chosen->host_key))
    __builtin_trap();
  if (!offered(server.ciphers, chosen->cipher_c2s) || !offered((*kexinit)[K::cipher_c2s], chosen->cipher_c2s))
    __builtin_trap();
  if (!offered(server.ciphers, chosen->cipher_s2c) || !offered((*kexinit)[K::cipher_s2c], chosen->cipher_s2c))
    __builtin_trap();
  for (const auto& [cipher, mac] : {std::pair{chosen->cipher_c2s, chosen->mac_c2s},
                                    std::pair{chosen->cipher_s2c, chosen->mac_s2c}}) {
    // AEAD ciphers carry their own integrity, so the MAC name must be empty exactly when the
    // cipher is AEAD; otherwise the MAC must be one the server offers.
    const bool aead = ssh::find_cipher(cipher)->aead;
    if (aead != mac.empty()) __builtin_trap();
    if (!aead && !offered(server.macs, mac)) __builtin_trap();
  }
  return 0;
}
