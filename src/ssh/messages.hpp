// Parsers of the messages a client sends, as pure functions over one payload
// (message number first): the key-exchange offer and the negotiation it
// drives, the service request, authentication requests, global requests and
// the channel messages. A parser gives the fields of a well-formed message or
// a protocol error naming what does not parse; views point into the payload.
// No I/O and no coroutines, so tests and fuzz targets drive them directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/protocol.hpp"

namespace tovira::ssh {

// --- key exchange (RFC 4253 section 7.1) -----------------------------------------

struct KexInit {
  // The ten name-lists in message order.
  enum List { kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c, compression_c2s, compression_s2c,
              language_c2s, language_s2c };
  std::array<std::vector<std::string>, 10> lists;
  bool first_kex_packet_follows = false;
  uint32_t reserved = 0;

  const std::vector<std::string>& operator[](List l) const { return lists[l]; }
};

// SSH_MSG_KEXINIT. Bytes after the reserved field are not looked at.
Result<KexInit> parse_kexinit(wire::ByteView payload);

// What the server offers, in its order of preference.
struct ServerAlgorithms {
  std::vector<std::string> kex, host_key, ciphers, macs;
};

// The client's first algorithm of each list that the server also offers
// (no MAC for an AEAD cipher; compression must allow "none"). The error is of
// kind no_common_algorithm and names what had no match.
Result<NegotiatedAlgorithms> negotiate(const KexInit& client, const ServerAlgorithms& server);

// Whether the packet that a client's KEXINIT says follows must be ignored:
// the client guessed, and its first key-exchange or host-key algorithm is not
// the server's first.
bool guessed_packet_is_wrong(const KexInit& client, const ServerAlgorithms& server);

// --- transport and user authentication --------------------------------------------

// SSH_MSG_SERVICE_REQUEST: the service name.
Result<std::string_view> parse_service_request(wire::ByteView payload);

// SSH_MSG_USERAUTH_REQUEST (RFC 4252 section 5). The method's own fields are
// read for "publickey" only (section 7); other methods keep theirs unread.
struct UserauthRequest {
  std::string_view user, service, method;
  bool has_signature = false;
  std::string_view algorithm;
  wire::ByteView key_blob, signature;
};
Result<UserauthRequest> parse_userauth_request(wire::ByteView payload);

// --- connection protocol (RFC 4254) -----------------------------------------------------

// SSH_MSG_GLOBAL_REQUEST; the request-specific fields stay unread.
struct GlobalRequest {
  std::string_view name;
  bool want_reply = false;
};
Result<GlobalRequest> parse_global_request(wire::ByteView payload);

// The fields of a "direct-tcpip" open (section 7.2).
struct DirectTcpipFields {
  std::string_view host;
  uint32_t port = 0;
  std::string_view originator_address;
  uint32_t originator_port = 0;
};

// SSH_MSG_CHANNEL_OPEN. A "session" open has no further fields and a
// "direct-tcpip" open exactly its four; the fields of other types are not
// looked at.
struct ChannelOpen {
  std::string_view type;
  uint32_t sender = 0, window = 0, max_packet = 0;
  std::optional<DirectTcpipFields> direct_tcpip;
};
Result<ChannelOpen> parse_channel_open(wire::ByteView payload);

// SSH_MSG_CHANNEL_REQUEST: the common fields, the request's own fields unread.
struct ChannelRequest {
  uint32_t recipient = 0;
  std::string_view name;
  bool want_reply = false;
  wire::ByteView fields;
};
Result<ChannelRequest> parse_channel_request(wire::ByteView payload);

// The argument of the requests that start a session (section 6.5): none for
// "shell", one string for "exec" (the command) and "subsystem" (the name),
// with nothing after it. Other names take no argument and always parse.
Result<wire::ByteView> parse_session_request_argument(std::string_view name, wire::ByteView fields);

// SSH_MSG_CHANNEL_DATA and SSH_MSG_CHANNEL_EXTENDED_DATA (data_type 0 for
// plain data).
struct ChannelData {
  uint32_t recipient = 0;
  bool extended = false;
  uint32_t data_type = 0;
  wire::ByteView data;
};
Result<ChannelData> parse_channel_data(wire::ByteView payload);

// SSH_MSG_CHANNEL_WINDOW_ADJUST.
struct WindowAdjust {
  uint32_t recipient = 0;
  uint32_t bytes = 0;
};
Result<WindowAdjust> parse_window_adjust(wire::ByteView payload);

// SSH_MSG_CHANNEL_EOF and SSH_MSG_CHANNEL_CLOSE: the recipient channel.
Result<uint32_t> parse_channel_eof(wire::ByteView payload);
Result<uint32_t> parse_channel_close(wire::ByteView payload);

}  // namespace tovira::ssh
