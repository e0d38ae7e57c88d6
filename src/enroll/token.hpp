// The enrollment token: "tovira" followed by the lower-case, unpadded base32
// of a compact-encoded body (endpoint id, dialling hints, credential, role,
// expiry). A machine's own tool writes it; the relay reads it from an exec
// command, an scp path or an SFTP path.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enroll/base32.hpp"
#include "proto/control.hpp"
#include "proto/encoding.hpp"

namespace tovira::enroll {

using proto::Role;

inline constexpr std::string_view kTokenPrefix = "tovira";

// A relay server of the peer-to-peer network; the text is an absolute URL.
struct RelayServer {
  std::string url;
  auto operator<=>(const RelayServer&) const = default;
};
struct SocketV4 {
  std::array<uint8_t, 4> ip{};  // network order
  uint16_t port = 0;
  auto operator<=>(const SocketV4&) const = default;
};
struct SocketV6 {
  std::array<uint8_t, 16> ip{};  // network order
  uint16_t port = 0;
  auto operator<=>(const SocketV6&) const = default;
};
struct IpSocket {
  std::variant<SocketV4, SocketV6> addr;
  auto operator<=>(const IpSocket&) const = default;
};
struct CustomTransport {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  auto operator<=>(const CustomTransport&) const = default;
};

// One dialling hint; the alternative's index is its wire variant index.
using TransportAddress = std::variant<RelayServer, IpSocket, CustomTransport>;

struct EnrollToken {
  std::array<uint8_t, 32> endpoint_id{};  // an Ed25519 public key
  std::set<TransportAddress> addrs;
  std::vector<uint8_t> credential;  // opaque; passed to the machine, never shown
  Role role = Role::ReadWrite;
  uint64_t expires_unix = 0;

  // The endpoint id as 64 lower-case hex digits.
  std::string endpoint_id_hex() const;
  bool operator==(const EnrollToken&) const = default;
};

struct TokenError {
  enum class Kind { WrongPrefix, BadEncoding, BadBody };
  Kind kind;
  Base32Error encoding{Base32Error::Kind::InvalidLength, 0};  // BadEncoding
  proto::DecodeError body{proto::DecodeErrorKind::UnexpectedEnd};  // BadBody

  // "wrong prefix, expected tovira", "<base32 kind> at <offset>", or the
  // decoder's message.
  std::string text() const;
};

// A cheap test with no decoding and no trimming: at least 41 bytes, "tovira",
// then only ASCII lower-case letters and digits.
bool looks_like_token(std::string_view text);

struct EnrollPath {
  std::string token;
  std::optional<std::string> file;
  bool operator==(const EnrollPath&) const = default;
};

// An scp or SFTP path naming a token, optionally followed by "/<file>": outer
// white space, then quotes, then apostrophes, then leading "./" and outer
// slashes are stripped. No value when the path names no token.
std::optional<EnrollPath> parse_enroll_path(std::string_view path);

proto::Expected<EnrollToken, TokenError> parse_enroll_token(std::string_view text);

// The body in the compact encoding, and back. Bytes after the expiry are ignored.
proto::Decoded<EnrollToken> decode_token_body(proto::ByteView body);
proto::Bytes encode_token_body(const EnrollToken& token);

// The whole token text, as a machine's tool prints it.
std::string encode_enroll_token(const EnrollToken& token);

}  // namespace tovira::enroll
