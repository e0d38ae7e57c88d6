/*
 * Encodes and decodes the control protocol's requests and replies as compact binary bodies, wraps
 * bodies in length-prefixed frames, and renders messages as debug text. Each message is a variant:
 * its alternative index is written first, then that alternative's fields in a fixed order.
 * Decoding reads the index and the same fields back in the same order, so the writer and the
 * reader for a type must always change together. A frame is a four-byte little-endian body length
 * followed by the body, and peek_frame lets a reader wait until a whole frame is buffered. Debug
 * texts come from overloaded dbg functions with the Rec and tup helpers, in a Name { field: value
 * } or Name(value) style.
 */
#include "proto/control.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "proto/debug_text.hpp"

namespace tovira::proto {

// ---- writing --------------------------------------------------------------

namespace {

// Optional fields are a presence tag from write_option_tag, then the value only when present, so
// an absent value costs just the tag; the matching read_opt_* calls on the decoder expect the same
// tag-then-value layout.
void write_opt_str(Bytes& out, const std::optional<std::string>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_str(out, *v);
}
void write_opt_u64(Bytes& out, const std::optional<uint64_t>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_varint_u64(out, *v);
}
// Signed optionals use zig-zag, so small negative values stay short as varints: -1 maps to 1 and 1
// maps to 2.
void write_opt_i32(Bytes& out, const std::optional<int32_t>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_zigzag_i32(out, *v);
}
void write_opt_bytes(Bytes& out, const std::optional<Bytes>& v) {
  write_option_tag(out, v.has_value());
  if (v) write_bytes(out, *v);
}
// A role goes on the wire as a variant index equal to the enum's underlying value; read_role gives
// kRoleCount as the limit for that index.
void write_role(Bytes& out, Role r) { write_variant(out, static_cast<uint32_t>(r)); }

// A varint count, then each SessionInfo in turn; read_session_infos reads the same layout through
// Decoder::read_list.
void write_session_infos(Bytes& out, const std::vector<SessionInfo>& list) {
  write_varint_len(out, list.size());
  for (const auto& s : list) write_session_info(out, s);
}

// Version before hostname, the order read_daemon_info reads them.
void write_daemon_info(Bytes& out, const DaemonInfo& d) {
  write_str(out, d.version);
  write_str(out, d.hostname);
}

// The field order here is the wire format; read_ssh_enrollment reads the same nine fields in the
// same order, and a field moved on one side only would shift every later field.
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

// The event's variant index comes first, so the order of SessionEvent's alternatives is part of
// the encoding. Bell and Removed have no branch, so each is sent as its index alone.
void write_session_event(Bytes& out, const SessionEvent& ev) {
  namespace se = session_event;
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
          write_opt_u64(out, v.controller);
          write_opt_str(out, v.name);
        } else if constexpr (std::is_same_v<T, se::Exited>) {
          write_opt_i32(out, v.status);
        }
      },
      ev);
}

// Index first, then the alternative's fields. Kind0 and Kind1 share one layout, a single byte
// string, and only the index tells them apart; Token writes its credential in that same layout.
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
          write_zigzag_i32(out, v.c);
          write_bytes(out, v.d);
          write_bytes(out, v.e);
          write_bytes(out, v.f);
        }
      },
      auth);
}

}  // namespace

// Written in the order read_session_info reads them; a new field must go in at the same position
// on both sides.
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

// Produces the body only; encode_control_request adds the frame header. Op1 has no branch, so it
// is encoded as its index alone, which decode_control_request turns back into Op1{}.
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
          // Op3, Op5 and Op12 share one layout, a single varint; only the index written above
          // tells them apart.
          write_varint_u64(out, v.a);
        } else if constexpr (std::is_same_v<T, rq::Op4>) {
          // A varint count followed by each string, the layout the read_list call in
          // decode_control_request expects.
          write_varint_len(out, v.a.size());
          for (const auto& s : v.a) write_str(out, s);
          write_varint_u16(out, v.b);
          write_varint_u16(out, v.c);
          write_opt_str(out, v.d);
        } else if constexpr (std::is_same_v<T, rq::Op6>) {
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
  return out;
}

// Body only, like the request encoder. ControlModeOk has no branch and goes out as its bare index.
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
          // The error code is written as a variant index, so the decoder can bound it by
          // kErrorCodeCount.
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
  return out;
}

// ---- frames ---------------------------------------------------------------

std::string ControlFrameError::text() const {
  // TooLarge reports the offending length against kMaxFrameBody; every other kind describes the
  // codec error.
  if (kind == Kind::TooLarge) return fmt::format("frame of {} bytes exceeds the {} byte limit", length, kMaxFrameBody);
  return fmt::format("compact: {}", codec.message());
}

// TooLarge has no codec error to convert, so it becomes a plain Error; other kinds keep the
// codec's error and add the text as context.
Error wrap_control_frame_error(const ControlFrameError& e) {
  if (e.kind == ControlFrameError::Kind::TooLarge) return Error(e.text());
  return to_error(e.codec).context(e.text());
}

Expected<Bytes, ControlFrameError> frame_body(const Bytes& body) {
  // A body too big for the 32-bit header is reported as too large with the uint32 maximum as its
  // length, since its true size cannot be held in that field.
  if (body.size() > std::numeric_limits<uint32_t>::max())
    return ControlFrameError::too_large(std::numeric_limits<uint32_t>::max());
  const auto n = static_cast<uint32_t>(body.size());
  // A body that fits in 32 bits but exceeds kMaxFrameBody is refused before anything is copied.
  if (n > kMaxFrameBody) return ControlFrameError::too_large(n);
  Bytes frame;
  frame.reserve(kFrameHeaderSize + body.size());
  // The header is the body length in four little-endian bytes: a 300-byte body (0x12C) gets 0x2C
  // 0x01 0x00 0x00.
  frame.push_back(static_cast<uint8_t>(n));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n >> 16));
  frame.push_back(static_cast<uint8_t>(n >> 24));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Expected<Bytes, ControlFrameError> encode_control_request(const ControlRequest& req) {
  return frame_body(encode_control_request_body(req));
}

Expected<Bytes, ControlFrameError> encode_control_reply(const ControlReply& rep) {
  return frame_body(encode_control_reply_body(rep));
}

// Tells a reader whether the buffered bytes hold a whole frame: an empty optional means read more,
// a value is the body length, with the body starting at offset kFrameHeaderSize.
Expected<std::optional<uint32_t>, ControlFrameError> peek_frame(ByteView buffered) {
  // Fewer bytes than a header: nothing is known yet, which is not an error.
  if (buffered.size() < kFrameHeaderSize) return std::optional<uint32_t>{};
  const uint32_t n = static_cast<uint32_t>(buffered[0]) | static_cast<uint32_t>(buffered[1]) << 8 |
                     static_cast<uint32_t>(buffered[2]) << 16 | static_cast<uint32_t>(buffered[3]) << 24;
  // The limit is checked from the header alone, so an oversized frame is refused without waiting
  // for its body.
  if (n > kMaxFrameBody) return ControlFrameError::too_large(n);
  // The subtraction cannot wrap because the size check above came first. With a four-byte header
  // and n = 10, 12 buffered bytes hold only 8 body bytes, so the caller waits.
  if (buffered.size() - kFrameHeaderSize < n) return std::optional<uint32_t>{};
  return std::optional<uint32_t>(n);
}

// ---- reading --------------------------------------------------------------

namespace {

Decoded<Role> read_role(Decoder& d) {
  // kRoleCount is passed as the limit before the value is cast to Role.
  TV_PROTO_TRY(uint32_t i, d.read_variant(kRoleCount));
  return static_cast<Role>(i);
}

Decoded<DaemonInfo> read_daemon_info(Decoder& d) {
  DaemonInfo out;
  TV_PROTO_TRY(out.version, d.read_string());
  TV_PROTO_TRY(out.hostname, d.read_string());
  return out;
}

// Mirror of write_ssh_enrollment, field for field.
Decoded<SshEnrollment> read_ssh_enrollment(Decoder& d) {
  SshEnrollment e;
  TV_PROTO_TRY(e.endpoint_id, d.read_string());
  TV_PROTO_TRY(e.hostname, d.read_string());
  TV_PROTO_TRY(e.key_id, d.read_string());
  TV_PROTO_TRY(e.serial, d.read_varint());
  TV_PROTO_TRY(e.role, read_role(d));
  TV_PROTO_TRY(e.expires_unix, d.read_varint());
  TV_PROTO_TRY(e.certificate, d.read_string());
  TV_PROTO_TRY(e.known_hosts, d.read_string());
  TV_PROTO_TRY(e.ssh_config, d.read_string());
  return e;
}

Decoded<SessionEvent> read_session_event(Decoder& d) {
  namespace se = session_event;
  // The cases follow SessionEvent's alternative order, the same index write_session_event puts
  // first.
  TV_PROTO_TRY(uint32_t index, d.read_variant(std::variant_size_v<SessionEvent>));
  switch (index) {
    case 0: {
      TV_PROTO_TRY(SessionInfo info, read_session_info(d));
      return SessionEvent(se::Created{std::move(info)});
    }
    case 1: {
      se::Resized v;
      TV_PROTO_TRY(v.cols, d.read_varint_u16());
      TV_PROTO_TRY(v.rows, d.read_varint_u16());
      return SessionEvent(v);
    }
    case 2: {
      TV_PROTO_TRY(std::string title, d.read_string());
      return SessionEvent(se::TitleChanged{std::move(title)});
    }
    case 3: {
      TV_PROTO_TRY(auto cwd, d.read_opt_string());
      return SessionEvent(se::CwdChanged{std::move(cwd)});
    }
    case 4: {
      se::ControllerChanged v;
      TV_PROTO_TRY(v.controller, d.read_opt_u64());
      TV_PROTO_TRY(v.name, d.read_opt_string());
      return SessionEvent(std::move(v));
    }
    case 5:
      // Bell carries no fields after its index.
      return SessionEvent(se::Bell{});
    case 6: {
      TV_PROTO_TRY(auto status, d.read_opt_i32());
      return SessionEvent(se::Exited{status});
    }
    default:
      // The default arm builds Removed and reads no fields.
      return SessionEvent(se::Removed{});
  }
}

Decoded<HelloAuth> read_hello_auth(Decoder& d) {
  namespace ha = hello_auth;
  // Indexes 0 to 2 each read one byte string and differ only in the alternative built; the default
  // arm reads Kind3's six fields in write_hello_auth's order.
  TV_PROTO_TRY(uint32_t index, d.read_variant(std::variant_size_v<HelloAuth>));
  switch (index) {
    case 0: {
      TV_PROTO_TRY(Bytes a, d.read_bytes());
      return HelloAuth(ha::Kind0{std::move(a)});
    }
    case 1: {
      TV_PROTO_TRY(Bytes a, d.read_bytes());
      return HelloAuth(ha::Kind1{std::move(a)});
    }
    case 2: {
      TV_PROTO_TRY(Bytes a, d.read_bytes());
      return HelloAuth(ha::Token{std::move(a)});
    }
    default: {
      ha::Kind3 v;
      TV_PROTO_TRY(v.a, d.read_bytes());
      TV_PROTO_TRY(v.b, d.read_bytes());
      TV_PROTO_TRY(v.c, d.read_zigzag_i32());
      TV_PROTO_TRY(v.d, d.read_bytes());
      TV_PROTO_TRY(v.e, d.read_bytes());
      TV_PROTO_TRY(v.f, d.read_bytes());
      return HelloAuth(std::move(v));
    }
  }
}

}  // namespace

// Same order as write_session_info; the event, reply and list decoders all build on it.
Decoded<SessionInfo> read_session_info(Decoder& d) {
  SessionInfo s;
  TV_PROTO_TRY(s.id, d.read_varint());
  TV_PROTO_TRY(s.title, d.read_string());
  TV_PROTO_TRY(s.command, d.read_string());
  TV_PROTO_TRY(s.cwd, d.read_opt_string());
  TV_PROTO_TRY(s.cols, d.read_varint_u16());
  TV_PROTO_TRY(s.rows, d.read_varint_u16());
  TV_PROTO_TRY(s.created_unix_ms, d.read_varint());
  TV_PROTO_TRY(s.controller, d.read_opt_u64());
  TV_PROTO_TRY(s.controller_name, d.read_opt_string());
  TV_PROTO_TRY(s.exited, d.read_opt_i32());
  return s;
}

// The count comes first, as write_session_infos put it, then that many records through
// read_session_info.
Decoded<std::vector<SessionInfo>> read_session_infos(Decoder& d) {
  return d.read_list<SessionInfo>([](Decoder& dd) { return read_session_info(dd); });
}

Decoded<ControlReply> decode_control_reply(ByteView body) {
  namespace rp = reply;
  // The body is the bytes after the frame header; each case reads what the matching branch of
  // encode_control_reply_body wrote.
  Decoder d(body);
  TV_PROTO_TRY(uint32_t index, d.read_variant(std::variant_size_v<ControlReply>));
  switch (index) {
    case 0: {
      rp::HelloOk v;
      TV_PROTO_TRY(v.viewer_id, d.read_varint());
      TV_PROTO_TRY(v.role, read_role(d));
      TV_PROTO_TRY(v.daemon, read_daemon_info(d));
      TV_PROTO_TRY(v.sessions, read_session_infos(d));
      TV_PROTO_TRY(v.credential, d.read_opt_bytes());
      TV_PROTO_TRY(v.credential_expires_unix, d.read_opt_u64());
      return ControlReply(std::move(v));
    }
    case 1: {
      TV_PROTO_TRY(std::string reason, d.read_string());
      return ControlReply(rp::Rejected{std::move(reason)});
    }
    case 2: {
      TV_PROTO_TRY(auto sessions, read_session_infos(d));
      return ControlReply(rp::Sessions{std::move(sessions)});
    }
    case 3: {
      rp::SessionEvent v;
      TV_PROTO_TRY(v.session, d.read_varint());
      TV_PROTO_TRY(v.event, read_session_event(d));
      return ControlReply(std::move(v));
    }
    case 4: {
      TV_PROTO_TRY(SessionInfo info, read_session_info(d));
      return ControlReply(rp::SessionCreated{std::move(info)});
    }
    case 5: {
      rp::Error v;
      // The code is bounded by kErrorCodeCount before the cast, so v.code holds only an index
      // within that count.
      TV_PROTO_TRY(uint32_t code, d.read_variant(kErrorCodeCount));
      v.code = static_cast<ErrorCode>(code);
      TV_PROTO_TRY(v.message, d.read_string());
      return ControlReply(std::move(v));
    }
    case 6: {
      TV_PROTO_TRY(std::string ticket, d.read_string());
      return ControlReply(rp::Ticket{std::move(ticket)});
    }
    case 7:
      // ControlModeOk carries nothing after its index.
      return ControlReply(rp::ControlModeOk{});
    case 8: {
      TV_PROTO_TRY(SshEnrollment e, read_ssh_enrollment(d));
      return ControlReply(rp::SshCert{std::move(e)});
    }
    case 9: {
      rp::SshEnrollCommand v;
      TV_PROTO_TRY(v.command, d.read_string());
      TV_PROTO_TRY(v.label, d.read_string());
      TV_PROTO_TRY(v.expires_unix, d.read_varint());
      return ControlReply(std::move(v));
    }
    case 10: {
      rp::PasskeyCert v;
      TV_PROTO_TRY(v.cert, d.read_bytes());
      TV_PROTO_TRY(v.expires_unix, d.read_varint());
      return ControlReply(std::move(v));
    }
    default: {
      // The default arm decodes Pong, reading its nonce.
      TV_PROTO_TRY(uint64_t nonce, d.read_varint());
      return ControlReply(rp::Pong{nonce});
    }
  }
}

Decoded<ControlRequest> decode_control_request(ByteView body) {
  namespace rq = request;
  // Same scheme for requests; each case reads what the matching branch of
  // encode_control_request_body wrote.
  Decoder d(body);
  TV_PROTO_TRY(uint32_t index, d.read_variant(std::variant_size_v<ControlRequest>));
  switch (index) {
    case 0: {
      rq::Hello v;
      TV_PROTO_TRY(v.protocol, d.read_varint_u16());
      TV_PROTO_TRY(v.auth, read_hello_auth(d));
      TV_PROTO_TRY(v.client, d.read_string());
      TV_PROTO_TRY(v.label, d.read_opt_string());
      return ControlRequest(std::move(v));
    }
    case 1:
      // Op1 carries no fields.
      return ControlRequest(rq::Op1{});
    case 2: {
      rq::Op2 v;
      TV_PROTO_TRY(v.a, d.read_varint());
      TV_PROTO_TRY(v.b, d.read_varint_u32());
      return ControlRequest(v);
    }
    case 3: {
      TV_PROTO_TRY(uint64_t a, d.read_varint());
      return ControlRequest(rq::Op3{a});
    }
    case 4: {
      rq::Op4 v;
      // A counted list of strings, matching the count-then-strings layout written for Op4.
      TV_PROTO_TRY(v.a, d.read_list<std::string>([](Decoder& dd) { return dd.read_string(); }));
      TV_PROTO_TRY(v.b, d.read_varint_u16());
      TV_PROTO_TRY(v.c, d.read_varint_u16());
      TV_PROTO_TRY(v.d, d.read_opt_string());
      return ControlRequest(std::move(v));
    }
    case 5: {
      TV_PROTO_TRY(uint64_t a, d.read_varint());
      return ControlRequest(rq::Op5{a});
    }
    case 6: {
      rq::Op6 v;
      TV_PROTO_TRY(v.a, d.read_u8());
      TV_PROTO_TRY(v.b, d.read_varint());
      return ControlRequest(v);
    }
    case 7: {
      rq::Op7 v;
      TV_PROTO_TRY(v.a, d.read_varint());
      TV_PROTO_TRY(v.b, d.read_string());
      return ControlRequest(std::move(v));
    }
    case 8: {
      TV_PROTO_TRY(std::string a, d.read_string());
      return ControlRequest(rq::Op8{std::move(a)});
    }
    case 9: {
      rq::SshCertRequest v;
      TV_PROTO_TRY(v.public_key, d.read_string());
      TV_PROTO_TRY(v.label, d.read_string());
      TV_PROTO_TRY(v.role, read_role(d));
      TV_PROTO_TRY(v.valid_days, d.read_varint_u32());
      TV_PROTO_TRY(v.jump, d.read_opt_string());
      return ControlRequest(std::move(v));
    }
    case 10: {
      rq::Op10 v;
      TV_PROTO_TRY(v.a, d.read_u8());
      TV_PROTO_TRY(v.b, d.read_varint());
      TV_PROTO_TRY(v.c, d.read_opt_string());
      return ControlRequest(std::move(v));
    }
    case 11: {
      rq::Op11 v;
      TV_PROTO_TRY(v.a, d.read_bytes());
      TV_PROTO_TRY(v.b, d.read_zigzag_i32());
      return ControlRequest(std::move(v));
    }
    default: {
      // The default arm decodes Op12, one varint, the same layout as Op3 and Op5.
      TV_PROTO_TRY(uint64_t a, d.read_varint());
      return ControlRequest(rq::Op12{a});
    }
  }
}

// ---- debug texts ----------------------------------------------------------

namespace {

// Declared ahead because the optional and vector templates and Rec call dbg by ordinary lookup
// from their definitions, which must already see these overloads.
void dbg(std::string& o, const SessionInfo& s);
void dbg(std::string& o, const SessionEvent& e);
void dbg(std::string& o, const DaemonInfo& d);
void dbg(std::string& o, const SshEnrollment& e);
template <class T>
void dbg(std::string& o, const std::optional<T>& v);
template <class T>
void dbg(std::string& o, const std::vector<T>& list);

// Each scalar overload prints the plain number; uint8_t goes through unsigned so it prints as a
// number.
void dbg(std::string& o, uint64_t v) { fmt::format_to(std::back_inserter(o), "{}", v); }
void dbg(std::string& o, uint16_t v) { fmt::format_to(std::back_inserter(o), "{}", v); }
void dbg(std::string& o, uint8_t v) { fmt::format_to(std::back_inserter(o), "{}", static_cast<unsigned>(v)); }
void dbg(std::string& o, int32_t v) { fmt::format_to(std::back_inserter(o), "{}", v); }
// Strings are appended through append_debug_str rather than copied as they are.
void dbg(std::string& o, const std::string& s) { append_debug_str(o, s); }
void dbg(std::string& o, Role r) { o += fmt_role(r); }
void dbg(std::string& o, ErrorCode c) { o += fmt_error_code(c); }

// Optionals print as None or Some(value), such as Some(3) for an exit status of 3.
template <class T>
void dbg(std::string& o, const std::optional<T>& v) {
  if (!v) {
    o += "None";
    return;
  }
  o += "Some(";
  dbg(o, *v);
  o += ')';
}

// Lists print as [a, b] with ", " between elements; an empty list prints [].
template <class T>
void dbg(std::string& o, const std::vector<T>& list) {
  o += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) o += ", ";
    dbg(o, list[i]);
  }
  o += ']';
}

// Name { a: 1, b: 2 }
class Rec {
 public:
  // Writes the name and the opening brace at once; the fields follow through f, and only end()
  // closes the record, so every chain must finish with it.
  Rec(std::string& o, std::string_view name) : o_(o) {
    o_ += name;
    o_ += " { ";
  }
  template <class T>
  Rec& f(std::string_view name, const T& v) {
    // first_ keeps the separator off the first pair, so Resized with cols 80 and rows 24 gives
    // Resized { cols: 80, rows: 24 }.
    if (!first_) o_ += ", ";
    first_ = false;
    o_ += name;
    o_ += ": ";
    dbg(o_, v);
    return *this;
  }
  void end() { o_ += " }"; }

 private:
  std::string& o_;
  bool first_ = true;
};

// Name(a, b)
template <class... T>
void tup(std::string& o, std::string_view name, const T&... v) {
  o += name;
  o += '(';
  // The fold writes the separator before every argument but the first, then the value: tup(o,
  // "ControllerChanged", Some(3), None) gives ControllerChanged(Some(3), None).
  bool first = true;
  ((o += first ? "" : ", ", first = false, dbg(o, v)), ...);
  o += ')';
}

void dbg(std::string& o, const SessionInfo& s) {
  Rec(o, "SessionInfo")
      .f("id", s.id)
      .f("title", s.title)
      .f("command", s.command)
      .f("cwd", s.cwd)
      .f("cols", s.cols)
      .f("rows", s.rows)
      .f("created_unix_ms", s.created_unix_ms)
      .f("controller", s.controller)
      .f("controller_name", s.controller_name)
      .f("exited", s.exited)
      .end();
}

void dbg(std::string& o, const DaemonInfo& d) {
  Rec(o, "DaemonInfo").f("version", d.version).f("hostname", d.hostname).end();
}

void dbg(std::string& o, const SshEnrollment& e) {
  Rec(o, "SshEnrollment")
      .f("endpoint_id", e.endpoint_id)
      .f("hostname", e.hostname)
      .f("key_id", e.key_id)
      .f("serial", e.serial)
      .f("role", e.role)
      .f("expires_unix", e.expires_unix)
      .f("certificate", e.certificate)
      .f("known_hosts", e.known_hosts)
      .f("ssh_config", e.ssh_config)
      .end();
}

void dbg(std::string& o, const SessionEvent& ev) {
  namespace se = session_event;
  // Bell prints as a bare name, and so does every alternative the chain does not match, which
  // falls to the final arm and prints as Removed.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, se::Created>) {
          tup(o, "Created", v.info);
        } else if constexpr (std::is_same_v<T, se::Resized>) {
          Rec(o, "Resized").f("cols", v.cols).f("rows", v.rows).end();
        } else if constexpr (std::is_same_v<T, se::TitleChanged>) {
          tup(o, "TitleChanged", v.title);
        } else if constexpr (std::is_same_v<T, se::CwdChanged>) {
          tup(o, "CwdChanged", v.cwd);
        } else if constexpr (std::is_same_v<T, se::ControllerChanged>) {
          tup(o, "ControllerChanged", v.controller, v.name);
        } else if constexpr (std::is_same_v<T, se::Bell>) {
          o += "Bell";
        } else if constexpr (std::is_same_v<T, se::Exited>) {
          Rec(o, "Exited").f("status", v.status).end();
        } else {
          o += "Removed";
        }
      },
      ev);
}

}  // namespace

// Any role other than ReadOnly prints as ReadWrite.
std::string fmt_role(Role r) { return r == Role::ReadOnly ? "ReadOnly" : "ReadWrite"; }

std::string fmt_error_code(ErrorCode c) {
  switch (c) {
    case ErrorCode::NotFound: return "NotFound";
    case ErrorCode::NotPermitted: return "NotPermitted";
    case ErrorCode::BadRequest: return "BadRequest";
    // Internal breaks out to the closing return, which also covers any value outside the listed
    // enumerators.
    case ErrorCode::Internal: break;
  }
  return "Internal";
}

std::string fmt_session_info(const SessionInfo& s) {
  // Each public fmt_ function starts from an empty string and fills it through the matching dbg
  // overload.
  std::string o;
  dbg(o, s);
  return o;
}

std::string fmt_session_event(const SessionEvent& e) {
  std::string o;
  dbg(o, e);
  return o;
}

std::string fmt_ssh_enrollment(const SshEnrollment& e) {
  std::string o;
  dbg(o, e);
  return o;
}

std::string fmt_daemon_info(const DaemonInfo& d) {
  std::string o;
  dbg(o, d);
  return o;
}

std::string fmt_control_reply(const ControlReply& r) {
  namespace rp = reply;
  std::string o;
  // The alternative's name leads; ControlModeOk prints bare, single-value alternatives use tup and
  // the rest use Rec.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rp::HelloOk>) {
          Rec(o, "HelloOk")
              .f("viewer_id", v.viewer_id)
              .f("role", v.role)
              .f("daemon", v.daemon)
              .f("sessions", v.sessions)
              .f("credential", v.credential)
              .f("credential_expires_unix", v.credential_expires_unix)
              .end();
        } else if constexpr (std::is_same_v<T, rp::Rejected>) {
          Rec(o, "Rejected").f("reason", v.reason).end();
        } else if constexpr (std::is_same_v<T, rp::Sessions>) {
          tup(o, "Sessions", v.sessions);
        } else if constexpr (std::is_same_v<T, rp::SessionEvent>) {
          Rec(o, "SessionEvent").f("session", v.session).f("event", v.event).end();
        } else if constexpr (std::is_same_v<T, rp::SessionCreated>) {
          tup(o, "SessionCreated", v.info);
        } else if constexpr (std::is_same_v<T, rp::Error>) {
          Rec(o, "Error").f("code", v.code).f("message", v.message).end();
        } else if constexpr (std::is_same_v<T, rp::Ticket>) {
          tup(o, "Ticket", v.ticket);
        } else if constexpr (std::is_same_v<T, rp::ControlModeOk>) {
          o += "ControlModeOk";
        } else if constexpr (std::is_same_v<T, rp::SshCert>) {
          tup(o, "SshCert", v.enrollment);
        } else if constexpr (std::is_same_v<T, rp::SshEnrollCommand>) {
          Rec(o, "SshEnrollCommand")
              .f("command", v.command)
              .f("label", v.label)
              .f("expires_unix", v.expires_unix)
              .end();
        } else if constexpr (std::is_same_v<T, rp::PasskeyCert>) {
          Rec(o, "PasskeyCert").f("cert", v.cert).f("expires_unix", v.expires_unix).end();
        } else {
          // This arm stands for Pong and reads v.nonce, so an alternative added to ControlReply
          // without its own arm fails to compile unless it has a nonce field.
          Rec(o, "Pong").f("nonce", v.nonce).end();
        }
      },
      r);
  return o;
}

}  // namespace tovira::proto
