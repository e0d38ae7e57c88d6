/*
 * Turns enrollment tokens into text and back and picks tokens out of scp and SFTP paths.
 * parse_enroll_token trims the text, checks the prefix, upper-cases the rest for base32_decode and
 * hands the bytes to decode_token_body, reporting each failing stage as its own TokenError kind.
 * The body is read and written in one fixed order: endpoint id, a count and that many transport
 * addresses, credential, role, expiry. read_transport_address and write_transport_address keep the
 * wire variant indexes of the address alternatives in step.
 */
#include "enroll/token.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "enroll/ed25519_point.hpp"
#include "enroll/url.hpp"

namespace tovira::enroll {

using proto::Decoded;
using proto::DecodeErrorKind;
using proto::Decoder;

std::string EnrollToken::endpoint_id_hex() const { return text::hex(endpoint_id); }

std::string TokenError::text() const {
  switch (kind) {
    case Kind::WrongPrefix: return fmt::format("wrong prefix, expected {}", kTokenPrefix);
    case Kind::BadEncoding: return encoding.text();
    // BadBody leaves the switch and reaches the final return, which gives the decoder's message.
    case Kind::BadBody: break;
  }
  return std::string(body.message());
}

bool looks_like_token(std::string_view text) {
  // Only lower-case letters and digits may follow the prefix, so a token spelt in upper case is
  // not recognised in a path.
  if (text.size() < 41 || !text.starts_with(kTokenPrefix)) return false;
  for (char c : text.substr(kTokenPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Example: '  "./T/notes.txt"  ' loses its white space, quotes and "./" to leave "T/notes.txt",
// giving token T and file "notes.txt"; "T/a/b" gives no value, because the file part may not hold
// a further slash.
std::optional<EnrollPath> parse_enroll_path(std::string_view path) {
  std::string_view s = text::trim_white_space(path);
  s = text::strip_both(s, '"');
  s = text::strip_both(s, '\'');
  while (s.starts_with("./")) s.remove_prefix(2);
  s = text::strip_both(s, '/');
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    if (!looks_like_token(s)) return std::nullopt;
    return EnrollPath{std::string(s), std::nullopt};
  }
  std::string_view token = s.substr(0, slash);
  std::string_view file = s.substr(slash + 1);
  if (!looks_like_token(token) || file.find('/') != std::string_view::npos) return std::nullopt;
  return EnrollPath{std::string(token), std::string(file)};
}

namespace {

Decoded<TransportAddress> read_transport_address(Decoder& d) {
  // Index 0 is a relay URL that must pass parses_as_absolute_url, and 1 is an IP socket whose
  // family 0 means IPv4 (4 bytes) and otherwise IPv6 (16 bytes); any other index is read as a
  // custom transport.
  TV_PROTO_TRY(uint32_t index, d.read_variant(std::variant_size_v<TransportAddress>));
  switch (index) {
    case 0: {
      TV_PROTO_TRY(std::string url, d.read_string());
      if (!parses_as_absolute_url(url)) return proto::decode_error(DecodeErrorKind::BadValue);
      return TransportAddress(RelayServer{std::move(url)});
    }
    case 1: {
      TV_PROTO_TRY(uint32_t family, d.read_variant(2));
      if (family == 0) {
        SocketV4 v;
        TV_PROTO_TRY(v.ip, d.read_array<4>());
        TV_PROTO_TRY(v.port, d.read_varint_u16());
        return TransportAddress(IpSocket{v});
      }
      SocketV6 v;
      TV_PROTO_TRY(v.ip, d.read_array<16>());
      TV_PROTO_TRY(v.port, d.read_varint_u16());
      return TransportAddress(IpSocket{v});
    }
    default: {
      CustomTransport v;
      TV_PROTO_TRY(v.id, d.read_varint());
      TV_PROTO_TRY(v.data, d.read_bytes());
      return TransportAddress(std::move(v));
    }
  }
}

void write_transport_address(proto::Bytes& out, const TransportAddress& a) {
  proto::write_variant(out, static_cast<uint32_t>(a.index()));
  if (const auto* r = std::get_if<RelayServer>(&a)) {
    proto::write_str(out, r->url);
  } else if (const auto* ip = std::get_if<IpSocket>(&a)) {
    // The socket variant's index, 0 for SocketV4 and 1 for SocketV6, is the family that
    // read_transport_address tests.
    proto::write_variant(out, static_cast<uint32_t>(ip->addr.index()));
    std::visit(
        [&](const auto& sock) {
          proto::write_fixed(out, sock.ip);
          proto::write_varint_u16(out, sock.port);
        },
        ip->addr);
  } else {
    const auto& c = std::get<CustomTransport>(a);
    proto::write_varint_u64(out, c.id);
    proto::write_bytes(out, c.data);
  }
}

}  // namespace

Decoded<EnrollToken> decode_token_body(proto::ByteView body) {
  Decoder d(body);
  EnrollToken t;
  TV_PROTO_TRY(t.endpoint_id, d.read_array<32>());
  // An id that is not a valid Ed25519 point rejects the whole body as BadValue.
  if (!is_ed25519_point(t.endpoint_id)) return proto::decode_error(DecodeErrorKind::BadValue);
  // The count is not trusted for any reservation: a set grows per element.
  TV_PROTO_TRY(uint64_t count, d.read_varint());
  for (uint64_t i = 0; i < count; ++i) {
    TV_PROTO_TRY(TransportAddress a, read_transport_address(d));
    // Duplicate addresses collapse in the set, so re-encoding such a body writes a smaller count
    // than was read.
    t.addrs.insert(std::move(a));
  }
  TV_PROTO_TRY(t.credential, d.read_bytes());
  TV_PROTO_TRY(uint32_t role, d.read_variant(proto::kRoleCount));
  // read_variant is given kRoleCount as its limit before the value is cast to Role.
  t.role = static_cast<Role>(role);
  TV_PROTO_TRY(t.expires_unix, d.read_varint());
  return t;
}

proto::Bytes encode_token_body(const EnrollToken& token) {
  proto::Bytes out;
  proto::write_fixed(out, token.endpoint_id);
  proto::write_varint_len(out, token.addrs.size());
  for (const auto& a : token.addrs) write_transport_address(out, a);
  proto::write_bytes(out, token.credential);
  proto::write_variant(out, static_cast<uint32_t>(token.role));
  proto::write_varint_u64(out, token.expires_unix);
  return out;
}

std::string encode_enroll_token(const EnrollToken& token) {
  return std::string(kTokenPrefix) + base32_encode_lower(encode_token_body(token));
}

proto::Expected<EnrollToken, TokenError> parse_enroll_token(std::string_view input) {
  std::string_view s = text::trim_white_space(input);
  if (!s.starts_with(kTokenPrefix)) return TokenError{TokenError::Kind::WrongPrefix};
  std::string rest(s.substr(kTokenPrefix.size()));
  for (char& c : rest) {
    // Only ASCII lower-case letters change; base32_decode receives the upper-case form of the text
    // after the prefix.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto bytes = base32_decode(rest);
  if (!bytes.ok()) {
    TokenError e{TokenError::Kind::BadEncoding};
    e.encoding = bytes.error();
    return e;
  }
  auto token = decode_token_body(*bytes);
  if (!token.ok()) {
    TokenError e{TokenError::Kind::BadBody};
    e.body = token.error();
    return e;
  }
  return std::move(token).value();
}

}  // namespace tovira::enroll
