// The machine-control messages spoken over "tovira/0", their frames, and the
// debug texts of the replies. Every message is an enumeration in the compact
// encoding; the index of each std::variant alternative below is the wire
// variant index, so the order of the alternatives must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "proto/encoding.hpp"

namespace tovira::proto {

// ---- shared records and enumerations --------------------------------------

enum class Role : uint8_t { ReadWrite = 0, ReadOnly = 1 };
inline constexpr uint32_t kRoleCount = 2;

enum class ErrorCode : uint8_t { NotFound = 0, NotPermitted = 1, BadRequest = 2, Internal = 3 };
inline constexpr uint32_t kErrorCodeCount = 4;

struct DaemonInfo {
  std::string version;
  std::string hostname;
  bool operator==(const DaemonInfo&) const = default;
};

struct SessionInfo {
  uint64_t id = 0;
  std::string title;
  std::string command;
  std::optional<std::string> cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t created_unix_ms = 0;  // milliseconds since the Unix epoch
  std::optional<uint64_t> controller;
  std::optional<std::string> controller_name;
  std::optional<int32_t> exited;
  bool operator==(const SessionInfo&) const = default;
};

struct SshEnrollment {
  std::string endpoint_id;
  std::string hostname;
  std::string key_id;
  uint64_t serial = 0;
  Role role = Role::ReadWrite;
  uint64_t expires_unix = 0;  // seconds since the Unix epoch
  std::string certificate;
  std::string known_hosts;
  std::string ssh_config;
  bool operator==(const SshEnrollment&) const = default;
};

namespace session_event {
struct Created {
  SessionInfo info;
  bool operator==(const Created&) const = default;
};
struct Resized {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const Resized&) const = default;
};
struct TitleChanged {
  std::string title;
  bool operator==(const TitleChanged&) const = default;
};
struct CwdChanged {
  std::optional<std::string> cwd;
  bool operator==(const CwdChanged&) const = default;
};
struct ControllerChanged {
  std::optional<uint64_t> controller;
  std::optional<std::string> name;
  bool operator==(const ControllerChanged&) const = default;
};
struct Bell {
  bool operator==(const Bell&) const = default;
};
struct Exited {
  std::optional<int32_t> status;
  bool operator==(const Exited&) const = default;
};
struct Removed {
  bool operator==(const Removed&) const = default;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::Created, session_event::Resized, session_event::TitleChanged,
                                  session_event::CwdChanged, session_event::ControllerChanged, session_event::Bell,
                                  session_event::Exited, session_event::Removed>;

// ---- requests (relay to machine) ------------------------------------------

namespace hello_auth {
// Only Token is ever sent by the relay; the others are part of the message
// set and keep their wire layout.
struct Kind0 {
  Bytes a;
  bool operator==(const Kind0&) const = default;
};
struct Kind1 {
  Bytes a;
  bool operator==(const Kind1&) const = default;
};
// The credential of an enrollment token.
struct Token {
  Bytes credential;
  bool operator==(const Token&) const = default;
};
struct Kind3 {
  Bytes a;
  Bytes b;
  int32_t c = 0;
  Bytes d;
  Bytes e;
  Bytes f;
  bool operator==(const Kind3&) const = default;
};
}  // namespace hello_auth

using HelloAuth = std::variant<hello_auth::Kind0, hello_auth::Kind1, hello_auth::Token, hello_auth::Kind3>;

namespace request {
struct Hello {
  uint16_t protocol = 0;
  HelloAuth auth;
  std::string client;
  std::optional<std::string> label;
  bool operator==(const Hello&) const = default;
};
// Requests the relay never sends; named by their index.
struct Op1 {
  bool operator==(const Op1&) const = default;
};
struct Op2 {
  uint64_t a = 0;
  uint32_t b = 0;
  bool operator==(const Op2&) const = default;
};
struct Op3 {
  uint64_t a = 0;
  bool operator==(const Op3&) const = default;
};
struct Op4 {
  std::vector<std::string> a;
  uint16_t b = 0;
  uint16_t c = 0;
  std::optional<std::string> d;
  bool operator==(const Op4&) const = default;
};
struct Op5 {
  uint64_t a = 0;
  bool operator==(const Op5&) const = default;
};
struct Op6 {
  uint8_t a = 0;
  uint64_t b = 0;
  bool operator==(const Op6&) const = default;
};
struct Op7 {
  uint64_t a = 0;
  std::string b;
  bool operator==(const Op7&) const = default;
};
struct Op8 {
  std::string a;
  bool operator==(const Op8&) const = default;
};
struct SshCertRequest {
  std::string public_key;  // OpenSSH public-key text
  std::string label;
  Role role = Role::ReadWrite;
  uint32_t valid_days = 0;
  std::optional<std::string> jump;
  bool operator==(const SshCertRequest&) const = default;
};
struct Op10 {
  uint8_t a = 0;
  uint64_t b = 0;
  std::optional<std::string> c;
  bool operator==(const Op10&) const = default;
};
struct Op11 {
  Bytes a;
  int32_t b = 0;
  bool operator==(const Op11&) const = default;
};
struct Op12 {
  uint64_t a = 0;
  bool operator==(const Op12&) const = default;
};
}  // namespace request

using ControlRequest =
    std::variant<request::Hello, request::Op1, request::Op2, request::Op3, request::Op4, request::Op5, request::Op6,
                 request::Op7, request::Op8, request::SshCertRequest, request::Op10, request::Op11, request::Op12>;

// ---- replies (machine to relay) -------------------------------------------

namespace reply {
struct HelloOk {
  uint64_t viewer_id = 0;
  Role role = Role::ReadWrite;
  DaemonInfo daemon;
  std::vector<SessionInfo> sessions;
  std::optional<Bytes> credential;
  std::optional<uint64_t> credential_expires_unix;
  bool operator==(const HelloOk&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
struct Sessions {
  std::vector<SessionInfo> sessions;
  bool operator==(const Sessions&) const = default;
};
struct SessionEvent {
  uint64_t session = 0;
  ::tovira::proto::SessionEvent event;
  bool operator==(const SessionEvent&) const = default;
};
struct SessionCreated {
  SessionInfo info;
  bool operator==(const SessionCreated&) const = default;
};
struct Error {
  ErrorCode code = ErrorCode::NotFound;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Ticket {
  std::string ticket;
  bool operator==(const Ticket&) const = default;
};
struct ControlModeOk {
  bool operator==(const ControlModeOk&) const = default;
};
struct SshCert {
  SshEnrollment enrollment;
  bool operator==(const SshCert&) const = default;
};
struct SshEnrollCommand {
  std::string command;
  std::string label;
  uint64_t expires_unix = 0;
  bool operator==(const SshEnrollCommand&) const = default;
};
struct PasskeyCert {
  Bytes cert;
  uint64_t expires_unix = 0;
  bool operator==(const PasskeyCert&) const = default;
};
struct Pong {
  uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;
};
}  // namespace reply

using ControlReply =
    std::variant<reply::HelloOk, reply::Rejected, reply::Sessions, reply::SessionEvent, reply::SessionCreated,
                 reply::Error, reply::Ticket, reply::ControlModeOk, reply::SshCert, reply::SshEnrollCommand,
                 reply::PasskeyCert, reply::Pong>;

// ---- frames ---------------------------------------------------------------

// Largest frame body, in both directions (the limit itself is allowed).
inline constexpr uint32_t kMaxFrameBody = 1'048'576;
inline constexpr size_t kFrameHeaderSize = 4;

struct ControlFrameError {
  enum class Kind { TooLarge, Codec };
  Kind kind;
  uint32_t length = 0;  // TooLarge: the refused length
  DecodeError codec{DecodeErrorKind::UnexpectedEnd};  // Codec: the decoder's failure

  static ControlFrameError too_large(uint32_t n) { return {Kind::TooLarge, n, {}}; }
  static ControlFrameError from_decode(DecodeError e) { return {Kind::Codec, 0, e}; }

  // The display text: "frame of N bytes exceeds the 1048576 byte limit", or
  // the codec prefix and the decoder's message.
  std::string text() const;
  bool operator==(const ControlFrameError&) const = default;
};

// The frame error as an error value with no context added: its text is
// text(); a Codec error has the decoder's message as its one cause, so the
// alternate form shows that message twice.
Error wrap_control_frame_error(const ControlFrameError& e);

// A whole frame (4-byte little-endian length, then the body) for a request or
// a reply; a body over kMaxFrameBody is refused with TooLarge.
Expected<Bytes, ControlFrameError> encode_control_request(const ControlRequest& req);
Expected<Bytes, ControlFrameError> encode_control_reply(const ControlReply& rep);

// The body of one message, without a frame header.
Bytes encode_control_request_body(const ControlRequest& req);
Bytes encode_control_reply_body(const ControlReply& rep);

// Decodes one frame body. Bytes after the message are ignored.
Decoded<ControlReply> decode_control_reply(ByteView body);
Decoded<ControlRequest> decode_control_request(ByteView body);

// Frames a finished body: the header, then the body; TooLarge over the limit.
Expected<Bytes, ControlFrameError> frame_body(const Bytes& body);

// Looks at the front of a receive buffer: no value while fewer than 4 bytes,
// or fewer than the whole frame, are buffered; the body length once the whole
// frame is there. A header over kMaxFrameBody fails at once, before its body
// is awaited.
Expected<std::optional<uint32_t>, ControlFrameError> peek_frame(ByteView buffered);

Decoded<SessionInfo> read_session_info(Decoder& d);
Decoded<std::vector<SessionInfo>> read_session_infos(Decoder& d);
void write_session_info(Bytes& out, const SessionInfo& s);

// Debug texts, e.g. Pong { nonce: 7 } or Ticket("abc").
std::string fmt_control_reply(const ControlReply& r);
std::string fmt_session_info(const SessionInfo& s);
std::string fmt_session_event(const SessionEvent& e);
std::string fmt_ssh_enrollment(const SshEnrollment& e);
std::string fmt_daemon_info(const DaemonInfo& d);
std::string fmt_role(Role r);
std::string fmt_error_code(ErrorCode c);

}  // namespace tovira::proto
