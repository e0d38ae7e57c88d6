// Numbers and codes of the SSH protocol shared by every layer: message
// numbers, disconnect reasons, the kinds of failure that end a session, and
// the algorithms a key exchange settles on. No I/O, so the pure message and
// packet code (and its fuzz targets) can use it alone.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace tovira::ssh {

// Message numbers (RFC 4253, 4252, 4254).
namespace msg {
// Transport layer.
inline constexpr uint8_t kDisconnect = 1;
inline constexpr uint8_t kIgnore = 2;
inline constexpr uint8_t kUnimplemented = 3;
inline constexpr uint8_t kDebug = 4;
inline constexpr uint8_t kServiceRequest = 5;
inline constexpr uint8_t kServiceAccept = 6;
inline constexpr uint8_t kExtInfo = 7;
inline constexpr uint8_t kKexInit = 20;
inline constexpr uint8_t kNewKeys = 21;
// User authentication.
inline constexpr uint8_t kUserauthRequest = 50;
inline constexpr uint8_t kUserauthFailure = 51;
inline constexpr uint8_t kUserauthSuccess = 52;
inline constexpr uint8_t kUserauthBanner = 53;
inline constexpr uint8_t kUserauthPkOk = 60;
// Connection protocol.
inline constexpr uint8_t kGlobalRequest = 80;
inline constexpr uint8_t kRequestSuccess = 81;
inline constexpr uint8_t kRequestFailure = 82;
inline constexpr uint8_t kChannelOpen = 90;
inline constexpr uint8_t kChannelOpenConfirmation = 91;
inline constexpr uint8_t kChannelOpenFailure = 92;
inline constexpr uint8_t kChannelWindowAdjust = 93;
inline constexpr uint8_t kChannelData = 94;
inline constexpr uint8_t kChannelExtendedData = 95;
inline constexpr uint8_t kChannelEof = 96;
inline constexpr uint8_t kChannelClose = 97;
inline constexpr uint8_t kChannelRequest = 98;
inline constexpr uint8_t kChannelSuccess = 99;
inline constexpr uint8_t kChannelFailure = 100;
}  // namespace msg

// Reason codes of SSH_MSG_DISCONNECT (RFC 4253 section 11.1).
enum class DisconnectReason : uint32_t {
  host_not_allowed_to_connect = 1,
  protocol_error = 2,
  key_exchange_failed = 3,
  reserved = 4,
  mac_error = 5,
  compression_error = 6,
  service_not_available = 7,
  protocol_version_not_supported = 8,
  host_key_not_verifiable = 9,
  connection_lost = 10,
  by_application = 11,
  too_many_connections = 12,
  auth_cancelled_by_user = 13,
  no_more_auth_methods_available = 14,
  illegal_user_name = 15,
};

// What ended a session. Carried as the std::error_code of the Error values the
// layers return (Error::code()); the Error's text says it in words.
enum class TransportErrc {
  disconnected = 1,     // the client sent SSH_MSG_DISCONNECT: a clean end, not a failure
  closed,               // the client closed the TCP connection (or it was cut)
  timeout,              // version exchange, inactivity or login grace time-out
  bad_version,          // no valid identification line
  no_common_algorithm,  // negotiation found nothing both sides support
  kex_failed,           // key exchange failed (bad share, bad message, signing failed)
  mac_failure,          // MAC or AEAD tag check failed
  protocol_error,       // malformed packet or message, message not allowed now
  io_error,             // any other socket failure
  local_disconnect,     // this side called disconnect() or close()
};
const std::error_category& transport_category();
std::error_code make_error_code(TransportErrc e);

// True when `e` is the clean end of a session (the client's DISCONNECT).
bool is_clean_disconnect(const Error& e);
// True when `e` came from the transport with kind `kind`.
bool is_transport_error(const Error& e, TransportErrc kind);

// An Error of kind `kind` with `text`.
Error transport_error(TransportErrc kind, std::string text);
// An Error of kind protocol_error with `text`.
Error protocol_error(std::string text);

// Algorithms chosen by the last key exchange (names as on the wire).
struct NegotiatedAlgorithms {
  std::string kex;
  std::string host_key;
  std::string cipher_c2s, cipher_s2c;
  std::string mac_c2s, mac_s2c;  // empty for AEAD ciphers
};

}  // namespace tovira::ssh

template <>
struct std::is_error_code_enum<tovira::ssh::TransportErrc> : std::true_type {};
