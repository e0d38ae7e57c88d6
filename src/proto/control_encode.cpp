// Writing the bodies of the machine-control messages in the compact
// encoding: every request and reply, field by field in declaration order.
#include "proto/control.hpp"

#include <type_traits>

namespace tovira::proto {

namespace {

// Each optional field is written as one tag byte from write_option_tag (0 for absent, 1 for
// present), followed by the value only when it is present. For example, an absent text is the
// single byte 00, and "ab" is 01 02 61 62.
void write_opt_str(Bytes& out, const std::optional<std::string>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_str(out, *v);
}
// A present value is the tag followed by a varint. For example, 300 is written as 01 AC 02.
void write_opt_u64(Bytes& out, const std::optional<uint64_t>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_varint_u64(out, *v);
}
// A present value is the tag followed by a zigzag varint, so -1 is written as 01 01 rather than
// five bytes.
void write_opt_i32(Bytes& out, const std::optional<int32_t>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_zigzag_i32(out, *v);
}
void write_opt_bytes(Bytes& out, const std::optional<Bytes>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_bytes(out, *v);
}
// The role travels as a variant index made from its underlying value, so it takes one varint.
void write_role(Bytes& out, Role r) { write_variant(out, static_cast<uint32_t>(r)); }

// The list is a varint count followed by each element in order. An empty list is the single byte
// 00.
void write_session_infos(Bytes& out, const std::vector<SessionInfo>& list) {
  write_varint_len(out, list.size());
  for (const auto& s : list) write_session_info(out, s);
}

// There are no field names on the wire, so the order of these writes is the order in which the
// reader must take the fields.
void write_daemon_info(Bytes& out, const DaemonInfo& d) {
  write_str(out, d.version);
  write_str(out, d.hostname);
}

void write_ssh_enrollment(Bytes& out, const SshEnrollment& e) {
  write_str(out, e.endpoint_id);
  write_str(out, e.hostname);
  write_str(out, e.key_id);
  write_varint_u64(out, e.serial);
  write_role(out, e.role);
  write_varint_u64(out, e.expires_unix);
  write_str(out, e.certificate);
  write_str(out, e.known_hosts);
  write_str(out, e.ssh_config);
}

// The index of the active alternative comes first, then that alternative's fields. An alternative
// with no branch below, such as Bell, is written as its index alone.
void write_session_event(Bytes& out, const SessionEvent& ev) {
  namespace se = session_event;
  // std::variant::index decides the wire index, so reordering the alternatives of SessionEvent
  // changes the encoding.
  write_variant(out, static_cast<uint32_t>(ev.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, se::Created>) {
          write_session_info(out, v.info);
        } else if constexpr (std::is_same_v<T, se::Resized>) {
          write_varint_u16(out, v.cols);
          write_varint_u16(out, v.rows);
        } else if constexpr (std::is_same_v<T, se::TitleChanged>) {
          write_str(out, v.title);
        } else if constexpr (std::is_same_v<T, se::CwdChanged>) {
          write_opt_str(out, v.cwd);
        } else if constexpr (std::is_same_v<T, se::ControllerChanged>) {
          // The two optionals each carry their own tag byte, so either one can be absent
          // independently of the other.
          write_opt_u64(out, v.controller);
          write_opt_str(out, v.name);
        } else if constexpr (std::is_same_v<T, se::Exited>) {
          write_opt_i32(out, v.status);
        }
      },
      ev);
}

// Kind0 and Kind1 have the same layout and are told apart only by the index written first.
void write_hello_auth(Bytes& out, const HelloAuth& auth) {
  namespace ha = hello_auth;
  write_variant(out, static_cast<uint32_t>(auth.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ha::Kind0> || std::is_same_v<T, ha::Kind1>) {
          write_bytes(out, v.a);
        } else if constexpr (std::is_same_v<T, ha::Token>) {
          write_bytes(out, v.credential);
        } else if constexpr (std::is_same_v<T, ha::Kind3>) {
          write_bytes(out, v.a);
          write_bytes(out, v.b);
          // This is the only field in this alternative that is not a byte string, and it is
          // written zigzag.
          write_zigzag_i32(out, v.c);
          write_bytes(out, v.d);
          write_bytes(out, v.e);
          write_bytes(out, v.f);
        }
      },
      auth);
}

}  // namespace

// This is exported because the reply writer and the event writer both embed it. The fields go out
// in declaration order, and each absent optional costs one byte.
void write_session_info(Bytes& out, const SessionInfo& s) {
  write_varint_u64(out, s.id);
  write_str(out, s.title);
  write_str(out, s.command);
  write_opt_str(out, s.cwd);
  write_varint_u16(out, s.cols);
  write_varint_u16(out, s.rows);
  write_varint_u64(out, s.created_unix_ms);
  write_opt_u64(out, s.controller);
  write_opt_str(out, s.controller_name);
  write_opt_i32(out, s.exited);
}

// Only the body is written here; the 4-byte length header is added by encode_control_request. The
// alternative's index leads, then its fields.
Bytes encode_control_request_body(const ControlRequest& req) {
  namespace rq = request;
  Bytes out;
  write_variant(out, static_cast<uint32_t>(req.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rq::Hello>) {
          write_varint_u16(out, v.protocol);
          write_hello_auth(out, v.auth);
          write_str(out, v.client);
          write_opt_str(out, v.label);
        } else if constexpr (std::is_same_v<T, rq::Op2>) {
          write_varint_u64(out, v.a);
          write_varint_u32(out, v.b);
        } else if constexpr (std::is_same_v<T, rq::Op3> || std::is_same_v<T, rq::Op5> ||
                             std::is_same_v<T, rq::Op12>) {
          write_varint_u64(out, v.a);
        } else if constexpr (std::is_same_v<T, rq::Op4>) {
          // A list of texts is a varint count followed by each text with its own length prefix.
          write_varint_len(out, v.a.size());
          for (const auto& s : v.a) write_str(out, s);
          write_varint_u16(out, v.b);
          write_varint_u16(out, v.c);
          write_opt_str(out, v.d);
        } else if constexpr (std::is_same_v<T, rq::Op6>) {
          // This field is a single raw byte, not a varint.
          write_u8(out, v.a);
          write_varint_u64(out, v.b);
        } else if constexpr (std::is_same_v<T, rq::Op7>) {
          write_varint_u64(out, v.a);
          write_str(out, v.b);
        } else if constexpr (std::is_same_v<T, rq::Op8>) {
          write_str(out, v.a);
        } else if constexpr (std::is_same_v<T, rq::SshCertRequest>) {
          write_str(out, v.public_key);
          write_str(out, v.label);
          write_role(out, v.role);
          write_varint_u32(out, v.valid_days);
          write_opt_str(out, v.jump);
        } else if constexpr (std::is_same_v<T, rq::Op10>) {
          write_u8(out, v.a);
          write_varint_u64(out, v.b);
          write_opt_str(out, v.c);
        } else if constexpr (std::is_same_v<T, rq::Op11>) {
          write_bytes(out, v.a);
          write_zigzag_i32(out, v.b);
        }
      },
      req);
  // An alternative with no branch above contributes only its index.
  return out;
}

// Same layout rule as requests: the index, then the fields. An alternative with no branch here,
// such as ControlModeOk, is its index alone.
Bytes encode_control_reply_body(const ControlReply& rep) {
  namespace rp = reply;
  Bytes out;
  write_variant(out, static_cast<uint32_t>(rep.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rp::HelloOk>) {
          write_varint_u64(out, v.viewer_id);
          write_role(out, v.role);
          write_daemon_info(out, v.daemon);
          // The sessions list nests full SessionInfo records, each written by write_session_info.
          write_session_infos(out, v.sessions);
          write_opt_bytes(out, v.credential);
          write_opt_u64(out, v.credential_expires_unix);
        } else if constexpr (std::is_same_v<T, rp::Rejected>) {
          write_str(out, v.reason);
        } else if constexpr (std::is_same_v<T, rp::Sessions>) {
          write_session_infos(out, v.sessions);
        } else if constexpr (std::is_same_v<T, rp::SessionEvent>) {
          write_varint_u64(out, v.session);
          write_session_event(out, v.event);
        } else if constexpr (std::is_same_v<T, rp::SessionCreated>) {
          write_session_info(out, v.info);
        } else if constexpr (std::is_same_v<T, rp::Error>) {
          // The error code is written as its enum's underlying value in one varint, ahead of the
          // message text.
          write_variant(out, static_cast<uint32_t>(v.code));
          write_str(out, v.message);
        } else if constexpr (std::is_same_v<T, rp::Ticket>) {
          write_str(out, v.ticket);
        } else if constexpr (std::is_same_v<T, rp::SshCert>) {
          write_ssh_enrollment(out, v.enrollment);
        } else if constexpr (std::is_same_v<T, rp::SshEnrollCommand>) {
          write_str(out, v.command);
          write_str(out, v.label);
          write_varint_u64(out, v.expires_unix);
        } else if constexpr (std::is_same_v<T, rp::PasskeyCert>) {
          write_bytes(out, v.cert);
          write_varint_u64(out, v.expires_unix);
        } else if constexpr (std::is_same_v<T, rp::Pong>) {
          write_varint_u64(out, v.nonce);
        }
      },
      rep);
  // The result has no length header; encode_control_reply frames it.
  return out;
}

}  // namespace tovira::proto
