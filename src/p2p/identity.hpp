// Endpoint identities: an Ed25519 key pair, and the endpoint id that names it
// on the network (the 32-byte public key, written as 64 lower-case hex digits).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovira::p2p {

struct EndpointId {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string to_hex() const;
  auto operator<=>(const EndpointId&) const = default;
};

// Parses 64 hexadecimal digits (either case) that decode to a point of the
// Ed25519 curve (RFC 8032 point decoding).
Result<EndpointId> parse_endpoint_id(std::string_view text);

// True when the 32 bytes decode as a compressed Ed25519 point.
bool is_ed25519_point(std::span<const uint8_t, 32> key);

// The 32-byte Ed25519 private seed; wiped when destroyed.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const uint8_t, 32> seed);
  SecretKey(const SecretKey& other) : SecretKey(std::span<const uint8_t, 32>(other.seed_)) {}
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  static Result<SecretKey> generate();

  std::span<const uint8_t, 32> seed() const { return seed_; }
  // The public key of this seed.
  Result<EndpointId> public_id() const;

 private:
  std::array<uint8_t, 32> seed_{};
};

}  // namespace tovira::p2p

template <>
struct fmt::formatter<tovira::p2p::EndpointId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovira::p2p::EndpointId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
  }
};
