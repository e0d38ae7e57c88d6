// Reading the bodies of the machine-control messages from the compact
// encoding. The variant index read first picks the alternative; read_variant
// refuses an index past the last one, so each switch's default is the last.
#include "proto/control.hpp"

namespace tovira::proto {

namespace {

// The count passed to read_variant bounds the index to 0 or 1, so the cast always yields a
// declared Role; a wire index of 2 fails here instead of producing an unnamed enumerator.
Decoded<Role> read_role(Decoder& d) {
  TV_PROTO_TRY(uint32_t i, d.read_variant(kRoleCount));
  return static_cast<Role>(i);
}

// Fields are read in the order DaemonInfo declares them, version before hostname; swapping the two
// reads would silently swap the two strings, since both are plain strings on the wire.
Decoded<DaemonInfo> read_daemon_info(Decoder& d) {
  DaemonInfo out;
  TV_PROTO_TRY(out.version, d.read_string());
  TV_PROTO_TRY(out.hostname, d.read_string());
  return out;
}

// The role sits between the two varints, and an out-of-range role index fails the whole enrollment
// rather than defaulting to ReadWrite.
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
  // The bound comes from the SessionEvent variant itself, so adding or reordering an alternative
  // changes both the accepted range and the meaning of every case number below.
  TV_PROTO_TRY(uint32_t index, d.read_variant(std::variant_size_v<SessionEvent>));
  switch (index) {
    case 0: {
      TV_PROTO_TRY(SessionInfo info, read_session_info(d));
      return SessionEvent(se::Created{std::move(info)});
    }
    case 1: {
      se::Resized v;
      // Columns come before rows, matching SessionInfo and Resized, and each is read with a 16-bit
      // varint reader because the fields are uint16_t.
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
    // Bell and Removed carry no body: nothing is read after their index, so the decoder's position
    // is left right after the variant index.
    case 5:
      return SessionEvent(se::Bell{});
    case 6: {
      TV_PROTO_TRY(auto status, d.read_opt_i32());
      return SessionEvent(se::Exited{status});
    }
    // With eight alternatives, read_variant leaves only index 7 here, which is Removed.
    default:
      return SessionEvent(se::Removed{});
  }
}

// Token is the alternative at index 2, so a relay's Hello reaches that case, not the default.
Decoded<HelloAuth> read_hello_auth(Decoder& d) {
  namespace ha = hello_auth;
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
    // Index 3 is Kind3, the only authentication alternative with more than one field.
    default: {
      ha::Kind3 v;
      TV_PROTO_TRY(v.a, d.read_bytes());
      TV_PROTO_TRY(v.b, d.read_bytes());
      // The single signed field is zigzag-encoded, unlike the unsigned varints used elsewhere; the
      // five byte strings around it are each read in turn.
      TV_PROTO_TRY(v.c, d.read_zigzag_i32());
      TV_PROTO_TRY(v.d, d.read_bytes());
      TV_PROTO_TRY(v.e, d.read_bytes());
      TV_PROTO_TRY(v.f, d.read_bytes());
      return HelloAuth(std::move(v));
    }
  }
}

}  // namespace

// Exported because reply decoding uses it three times: as HelloOk's and Sessions' list elements,
// inside a Created event, and for SessionCreated. The read order id, title, command, cwd, cols,
// rows, created time, controller, controller name, exit status must stay in step with
// write_session_info.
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

// The lambda reads one element per call; read_list supplies the count and collects the results in
// order.
Decoded<std::vector<SessionInfo>> read_session_infos(Decoder& d) {
  return d.read_list<SessionInfo>([](Decoder& dd) { return read_session_info(dd); });
}

// A fresh Decoder is built over the body, so the body must start at the variant index with no
// frame header; any bytes left after the chosen alternative's fields are not checked.
Decoded<ControlReply> decode_control_reply(ByteView body) {
  namespace rp = reply;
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
      // The error code is itself a variant index bounded by four, so a code of 4 or more fails the
      // reply rather than casting to an unnamed ErrorCode.
      TV_PROTO_TRY(uint32_t code, d.read_variant(kErrorCodeCount));
      v.code = static_cast<ErrorCode>(code);
      TV_PROTO_TRY(v.message, d.read_string());
      return ControlReply(std::move(v));
    }
    case 6: {
      TV_PROTO_TRY(std::string ticket, d.read_string());
      return ControlReply(rp::Ticket{std::move(ticket)});
    }
    // ControlModeOk has no fields, so its body is the variant index alone.
    case 7:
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
    // ControlReply has twelve alternatives, so only index 11, Pong, reaches this case; index 12 is
    // refused by read_variant above.
    default: {
      TV_PROTO_TRY(uint64_t nonce, d.read_varint());
      return ControlReply(rp::Pong{nonce});
    }
  }
}

// Mirrors decode_control_reply for the relay-to-machine direction, again over a body with no
// header and ignoring trailing bytes.
Decoded<ControlRequest> decode_control_request(ByteView body) {
  namespace rq = request;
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
      // The first field of Op6, like Op10's, is a single raw byte via read_u8, not a varint, so
      // its value is 0 to 255.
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
      // valid_days goes through the 32-bit varint reader to fit its uint32_t field, after the
      // role, which is checked the same way as in replies.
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
    // With thirteen request alternatives, only index 12, Op12, reaches this case.
    default: {
      TV_PROTO_TRY(uint64_t a, d.read_varint());
      return ControlRequest(rq::Op12{a});
    }
  }
}

}  // namespace tovira::proto
