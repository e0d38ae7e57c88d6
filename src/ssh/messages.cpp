// Parsers of the client's messages and the algorithm negotiation.
#include "ssh/messages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ssh/transport_cipher.hpp"

namespace tovira::ssh {

namespace {

// Linear search by exact, case-sensitive match.
bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Printable ASCII only, bounded: client-supplied names in error texts.
std::string printable_names(const std::vector<std::string>& names) {
  // Names are joined with commas until the text reaches 200 characters and then cut to exactly
  // 200, so a huge client list cannot inflate an error message.
  std::string out;
  for (size_t i = 0; i < names.size() && out.size() < 200; ++i) {
    if (i) out += ',';
    out += names[i];
  }
  if (out.size() > 200) out.resize(200);
  // Where char is signed, bytes 0x80 and up are negative and caught by the first test; either way
  // every non-printable byte becomes '?'.
  for (char& c : out)
    if (c < 0x20 || c >= 0x7f) c = '?';
  return out;
}

Result<std::string> choose(const std::vector<std::string>& client, const std::vector<std::string>& server,
                           std::string_view what) {
  // The client's order decides: the first client name the server also offers wins. For example,
  // client "b,a" and server "a,b" give "b".
  for (const auto& c : client)
    if (contains(server, c)) return c;
  return Error(fmt::format("no common {} algorithm (client offered {})", what, printable_names(client)),
               make_error_code(TransportErrc::no_common_algorithm));
}

// The message number must be `type`; the reader is left after it.
bool starts_with(wire::Reader& r, uint8_t type) {
  // An empty payload yields no byte and fails the check.
  auto t = r.u8();
  return t && *t == type;
}

}  // namespace

// --- key exchange -------------------------------------------------------------------

Result<KexInit> parse_kexinit(wire::ByteView payload) {
  wire::Reader r(payload);
  KexInit k;
  // ok chains the reads. After the message number and the 16-byte cookie, each of the ten
  // name-lists is read only while all before it parsed, so the first failure skips the rest.
  bool ok = starts_with(r, msg::kKexInit) && r.raw(16).has_value();
  for (auto& list : k.lists) {
    auto v = ok ? r.name_list() : std::nullopt;
    ok = ok && v.has_value();
    if (ok) list = std::move(*v);
  }
  // Testing an optional<bool> checks presence, not value, so a false flag still lets the reserved
  // field be read.
  auto follows = ok ? r.boolean() : std::nullopt;
  auto reserved = follows ? r.u32() : std::nullopt;
  if (!reserved) return protocol_error("malformed KEXINIT");
  k.first_kex_packet_follows = *follows;
  k.reserved = *reserved;
  return k;
}

Result<NegotiatedAlgorithms> negotiate(const KexInit& client, const ServerAlgorithms& server) {
  NegotiatedAlgorithms a;
  TV_TRY(a.kex, choose(client[KexInit::kex], server.kex, "key-exchange"));
  TV_TRY(a.host_key, choose(client[KexInit::host_key], server.host_key, "host-key"));
  // Direction 0 is client to server and 1 is server to client; each direction negotiates its
  // cipher, MAC and compression separately.
  for (int dir = 0; dir < 2; ++dir) {
    const auto& ciphers = client[dir == 0 ? KexInit::cipher_c2s : KexInit::cipher_s2c];
    const auto& macs = client[dir == 0 ? KexInit::mac_c2s : KexInit::mac_s2c];
    const auto& compression = client[dir == 0 ? KexInit::compression_c2s : KexInit::compression_s2c];
    TV_TRY(std::string cipher, choose(ciphers, server.ciphers, "cipher"));
    const CipherSpec* spec = find_cipher(cipher);
    std::string mac;
    // A cipher with no known spec is treated as needing a MAC.
    if (!spec || !spec->aead) {
      TV_TRY(mac, choose(macs, server.macs, "MAC"));
    }
    // Only "none" compression is supported, so the client's list must contain it; the language
    // lists are never examined.
    if (!contains(compression, "none"))
      return Error("no common compression algorithm", make_error_code(TransportErrc::no_common_algorithm));
    (dir == 0 ? a.cipher_c2s : a.cipher_s2c) = std::move(cipher);
    (dir == 0 ? a.mac_c2s : a.mac_s2c) = std::move(mac);
  }
  return a;
}

bool guessed_packet_is_wrong(const KexInit& client, const ServerAlgorithms& server) {
  if (!client.first_kex_packet_follows) return false;
  // An empty list on either side counts as a mismatch, so the guess is judged wrong.
  auto first_differs = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.empty() || b.empty() || a.front() != b.front();
  };
  return first_differs(client[KexInit::kex], server.kex) || first_differs(client[KexInit::host_key], server.host_key);
}

// --- transport and user authentication ------------------------------------------------

Result<std::string_view> parse_service_request(wire::ByteView payload) {
  wire::Reader r(payload);
  if (!starts_with(r, msg::kServiceRequest)) return protocol_error("expected a service request");
  auto service = r.text();
  // Any bytes after the service name make the request malformed.
  if (!service || !r.empty()) return protocol_error("malformed service request");
  return *service;
}

Result<UserauthRequest> parse_userauth_request(wire::ByteView payload) {
  wire::Reader r(payload);
  UserauthRequest req;
  auto user = starts_with(r, msg::kUserauthRequest) ? r.text() : std::nullopt;
  auto service = user ? r.text() : std::nullopt;
  auto method = service ? r.text() : std::nullopt;
  if (!method) return protocol_error("malformed authentication request");
  req.user = *user;
  req.service = *service;
  req.method = *method;
  // For any other method the reader stops here, and the method's own fields stay unread.
  if (req.method != "publickey") return req;
  auto has_signature = r.boolean();
  auto algorithm = has_signature ? r.text() : std::nullopt;
  auto blob = algorithm ? r.string() : std::nullopt;
  std::optional<wire::ByteView> signature;
  // A signature is read only when the flag says one follows; with the flag false, nothing may
  // follow the key blob.
  if (blob && *has_signature) signature = r.string();
  if (!blob || (*has_signature && !signature) || !r.empty()) return protocol_error("malformed publickey request");
  req.has_signature = *has_signature;
  req.algorithm = *algorithm;
  req.key_blob = *blob;
  if (signature) req.signature = *signature;
  return req;
}

// --- connection protocol ----------------------------------------------------------------

Result<GlobalRequest> parse_global_request(wire::ByteView payload) {
  wire::Reader r(payload);
  // Bytes after want_reply are not checked, so request-specific data and trailing bytes are both
  // accepted.
  auto name = starts_with(r, msg::kGlobalRequest) ? r.text() : std::nullopt;
  auto want_reply = name ? r.boolean() : std::nullopt;
  if (!want_reply) return protocol_error("malformed global request");
  return GlobalRequest{*name, *want_reply};
}

Result<ChannelOpen> parse_channel_open(wire::ByteView payload) {
  wire::Reader r(payload);
  auto type = starts_with(r, msg::kChannelOpen) ? r.text() : std::nullopt;
  auto sender = type ? r.u32() : std::nullopt;
  auto window = sender ? r.u32() : std::nullopt;
  auto max_packet = window ? r.u32() : std::nullopt;
  if (!max_packet) return protocol_error("malformed channel open");
  ChannelOpen open{*type, *sender, *window, *max_packet, std::nullopt};
  // Channel types other than these two keep their trailing bytes unchecked and leave direct_tcpip
  // empty.
  if (open.type == "session") {
    if (!r.empty()) return protocol_error("malformed session channel open");
  } else if (open.type == "direct-tcpip") {
    auto host = r.text();
    auto port = host ? r.u32() : std::nullopt;
    auto origin = port ? r.text() : std::nullopt;
    auto origin_port = origin ? r.u32() : std::nullopt;
    if (!origin_port || !r.empty()) return protocol_error("malformed direct-tcpip channel open");
    open.direct_tcpip = DirectTcpipFields{*host, *port, *origin, *origin_port};
  }
  return open;
}

Result<ChannelRequest> parse_channel_request(wire::ByteView payload) {
  wire::Reader r(payload);
  auto id = starts_with(r, msg::kChannelRequest) ? r.u32() : std::nullopt;
  auto name = id ? r.text() : std::nullopt;
  auto want_reply = name ? r.boolean() : std::nullopt;
  if (!want_reply) return protocol_error("malformed channel request");
  // fields views everything after want_reply, ready for parse_session_request_argument or another
  // request-specific reader.
  return ChannelRequest{*id, *name, *want_reply, r.rest()};
}

Result<wire::ByteView> parse_session_request_argument(std::string_view name, wire::ByteView fields) {
  wire::Reader r(fields);
  if (name == "shell") {
    if (!r.empty()) return protocol_error("malformed shell request");
    return wire::ByteView{};
  }
  if (name == "exec" || name == "subsystem") {
    auto value = r.string();
    if (!value || !r.empty()) return protocol_error(fmt::format("malformed {} request", name));
    return *value;
  }
  // Names other than shell, exec and subsystem get an empty view without anything being read.
  return wire::ByteView{};
}

Result<ChannelData> parse_channel_data(wire::ByteView payload) {
  wire::Reader r(payload);
  auto type = r.u8();
  ChannelData d;
  d.extended = type && *type == msg::kChannelExtendedData;
  // The recipient is read only for CHANNEL_DATA or CHANNEL_EXTENDED_DATA; any other message number
  // leaves id empty, and the message fails as malformed.
  auto id = type && (d.extended || *type == msg::kChannelData) ? r.u32() : std::nullopt;
  // Plain data has no data_type on the wire and gets 0; extended data reads its own.
  std::optional<uint32_t> data_type = !id ? std::nullopt : d.extended ? r.u32() : std::optional<uint32_t>(0);
  auto data = data_type ? r.string() : std::nullopt;
  if (!data || !r.empty()) return protocol_error("malformed channel data");
  d.recipient = *id;
  d.data_type = *data_type;
  d.data = *data;
  return d;
}

Result<WindowAdjust> parse_window_adjust(wire::ByteView payload) {
  wire::Reader r(payload);
  auto id = starts_with(r, msg::kChannelWindowAdjust) ? r.u32() : std::nullopt;
  auto n = id ? r.u32() : std::nullopt;
  // Here, as for EOF and close below, any byte after the last field makes the message malformed.
  if (!n || !r.empty()) return protocol_error("malformed window adjust");
  return WindowAdjust{*id, *n};
}

Result<uint32_t> parse_channel_eof(wire::ByteView payload) {
  wire::Reader r(payload);
  auto id = starts_with(r, msg::kChannelEof) ? r.u32() : std::nullopt;
  if (!id || !r.empty()) return protocol_error("malformed end of file");
  return *id;
}

Result<uint32_t> parse_channel_close(wire::ByteView payload) {
  wire::Reader r(payload);
  auto id = starts_with(r, msg::kChannelClose) ? r.u32() : std::nullopt;
  if (!id || !r.empty()) return protocol_error("malformed channel close");
  return *id;
}

}  // namespace tovira::ssh
