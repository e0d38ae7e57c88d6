/*
 * Tests the control protocol codec. Every request and reply variant must encode and decode back to
 * an equal value, and every truncated body must fail with UnexpectedEnd. Fixed byte sequences pin
 * the header and field layouts, and tables of malformed bodies pin the error kind each decode
 * failure reports. The fmt_ helpers are checked for their debug text. The frame tests cover the
 * inclusive 1,048,576-byte body limit, peek_frame on partial buffers, and the error chain of a
 * wrapped codec error.
 */
#include "proto/control.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovira::proto {
namespace {

using K = DecodeErrorKind;
namespace rp = reply;
namespace rq = request;
namespace se = session_event;

// The smallest session: only the required fields are set and the optional ones are left empty. The
// hand-written body test decodes to exactly this value.
SessionInfo bare_session() {
  SessionInfo s;
  s.id = 1;
  s.title = "t";
  s.command = "c";
  s.cols = 80;
  s.rows = 24;
  s.exited = 0;
  return s;
}

// Boundary values: the largest id, quotes that the debug text must escape, a non-ASCII path, cols
// at the 16-bit maximum and exited at the smallest int32. Together they check that each field's
// full range round-trips.
SessionInfo full_session() {
  SessionInfo s;
  s.id = std::numeric_limits<uint64_t>::max();
  s.title = "vim \"notes\"";
  s.command = "vim";
  s.cwd = "/home/ü";
  s.cols = 65535;
  s.rows = 1;
  s.created_unix_ms = 1'700'000'000'123;
  s.controller = 300;
  s.controller_name = "alice";
  s.exited = std::numeric_limits<int32_t>::min();
  return s;
}

SshEnrollment sample_enrollment() {
  return SshEnrollment{"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                       "box",
                       "key-1",
                       42,
                       Role::ReadOnly,
                       1'800'000'000,
                       "ssh-ed25519-cert-v01@openssh.com AAAA",
                       "@cert-authority * ssh-ed25519 AAAA\n",
                       "Host box\n  ProxyJump jh@relay\n"};
}

// Covers each reply variant, including the empty and absent forms of lists and optionals. Every
// session event is then appended, wrapped in a SessionEvent for session 3.
std::vector<ControlReply> every_reply() {
  std::vector<ControlReply> all = {
      rp::HelloOk{7, Role::ReadOnly, DaemonInfo{"1.2.3", "box"}, {bare_session(), full_session()}, Bytes{1, 2, 255},
                  1'900'000'000},
      rp::HelloOk{0, Role::ReadWrite, DaemonInfo{"", ""}, {}, std::nullopt, std::nullopt},
      rp::Rejected{"bad credential"},
      rp::Sessions{{full_session()}},
      rp::Sessions{{}},
      rp::SessionCreated{full_session()},
      rp::Error{ErrorCode::NotFound, "no"},
      rp::Error{ErrorCode::NotPermitted, ""},
      rp::Error{ErrorCode::BadRequest, "x"},
      rp::Error{ErrorCode::Internal, "boom"},
      rp::Ticket{"abc"},
      rp::ControlModeOk{},
      rp::SshCert{sample_enrollment()},
      rp::SshEnrollCommand{"tovira enroll", "laptop", 99},
      rp::PasskeyCert{Bytes{0, 1, 2}, 5},
      rp::Pong{std::numeric_limits<uint64_t>::max()},
  };
  const SessionEvent events[] = {se::Created{full_session()},
                                 se::Resized{65535, 0},
                                 se::TitleChanged{"new"},
                                 se::CwdChanged{std::nullopt},
                                 se::CwdChanged{"/tmp"},
                                 se::ControllerChanged{std::nullopt, std::nullopt},
                                 se::ControllerChanged{5, "bob"},
                                 se::Bell{},
                                 se::Exited{std::nullopt},
                                 se::Exited{-1},
                                 se::Removed{}};
  for (const auto& ev : events) all.push_back(rp::SessionEvent{3, ev});
  return all;
}

// Each request variant, with empty, maximal and absent field values where the type has them.
std::vector<ControlRequest> every_request() {
  return {
      rq::Hello{0, hello_auth::Token{{}}, "x", std::nullopt},
      rq::Hello{65535, hello_auth::Kind0{{1}}, "c", "label"},
      rq::Hello{1, hello_auth::Kind1{{}}, "", std::nullopt},
      rq::Hello{2, hello_auth::Kind3{{1}, {2, 3}, -7, {}, {4}, {5, 6, 7}}, "c", std::nullopt},
      rq::Op1{},
      rq::Op2{std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint32_t>::max()},
      rq::Op3{3},
      rq::Op4{{"a", "", "ccc"}, 80, 24, "sh"},
      rq::Op4{{}, 0, 0, std::nullopt},
      rq::Op5{5},
      rq::Op6{255, 6},
      rq::Op7{7, "seven"},
      rq::Op8{"eight"},
      rq::SshCertRequest{"ssh-ed25519 AAAA user@host", "label", Role::ReadOnly, 365, "jh@relay.example"},
      rq::SshCertRequest{"k", "", Role::ReadWrite, 0, std::nullopt},
      rq::Op10{1, 10, "ten"},
      rq::Op11{{9, 9}, std::numeric_limits<int32_t>::min()},
      rq::Op12{12},
  };
}

// Every message decodes back to itself, and every strict prefix of its body
// runs out of bytes: each field is read, none is skipped.
TEST(RoundTrip, EveryReplyVariant) {
  for (const auto& r : every_reply()) {
    // The debug text names the failing reply in the trace.
    SCOPED_TRACE(fmt_control_reply(r));
    const Bytes body = encode_control_reply_body(r);
    auto back = decode_control_reply(body);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
    // Each prefix from 0 to size-1 bytes must fail with UnexpectedEnd and never decode to some
    // other value; n = 0 is the empty body.
    for (size_t n = 0; n < body.size(); ++n) {
      auto cut = decode_control_reply(ByteView(body).first(n));
      ASSERT_FALSE(cut.ok()) << "prefix of " << n << " bytes";
      EXPECT_EQ(cut.error().kind, K::UnexpectedEnd);
    }
  }
}

TEST(RoundTrip, EveryRequestVariant) {
  for (const auto& r : every_request()) {
    // Requests have no debug formatter here, so the variant index identifies the case.
    SCOPED_TRACE(r.index());
    auto frame = encode_control_request(r);
    ASSERT_TRUE(frame.ok());
    // encode_control_request returns a whole frame. Its header of kFrameHeaderSize bytes is cut
    // off because decode_control_request takes only the body.
    const ByteView body = ByteView(*frame).subspan(kFrameHeaderSize);
    auto back = decode_control_request(body);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, r);
    for (size_t n = 0; n < body.size(); ++n) {
      auto cut = decode_control_request(body.first(n));
      ASSERT_FALSE(cut.ok()) << "prefix of " << n << " bytes";
      EXPECT_EQ(cut.error().kind, K::UnexpectedEnd);
    }
  }
}

TEST(Hello, ExampleBodyAndHeader) {
  auto frame = encode_control_request(rq::Hello{0, hello_auth::Token{{}}, "x", std::nullopt});
  ASSERT_TRUE(frame.ok());
  // Eleven bytes: a four-byte header whose first byte, 0x07, is the body length 11 - 4 = 7,
  // followed by the body.
  EXPECT_EQ(*frame, (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x78, 0x00}));

  auto with_credential = encode_control_request(rq::Hello{0, hello_auth::Token{{0xAA, 0xBB, 0xCC}}, "x", std::nullopt});
  ASSERT_TRUE(with_credential.ok());
  // The three-byte credential makes the body three bytes longer. The header's first byte is then
  // 0x0A = 10, and the credential follows its length byte 0x03.
  EXPECT_EQ(*with_credential,
            (Bytes{0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0x78, 0x00}));
}

TEST(SshCertRequest, WireLayout) {
  auto frame = encode_control_request(rq::SshCertRequest{"k", "l", Role::ReadOnly, 365, "jh@r"});
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(*frame, (Bytes{0x0E, 0x00, 0x00, 0x00,                  // header: 14
                           0x09, 0x01, 'k', 0x01, 'l', 0x01,         // index, public_key, label, role
                           0xED, 0x02,                               // valid_days 365
                           0x01, 0x04, 'j', 'h', '@', 'r'}));        // jump
}

// A hand-written body fixes the field order of SessionInfo.
TEST(SessionCreated, HandWrittenBody) {
  // Decoding to bare_session pins the order of SessionInfo's fields on the wire. The debug string
  // pins the field names and how absent optionals print.
  const Bytes body = {0x04, 0x01, 0x01, 't', 0x01, 'c', 0x00, 0x50, 0x18, 0x00, 0x00, 0x00, 0x01, 0x00};
  auto r = decode_control_reply(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, ControlReply(rp::SessionCreated{bare_session()}));
  EXPECT_EQ(fmt_control_reply(*r),
            "SessionCreated(SessionInfo { id: 1, title: \"t\", command: \"c\", cwd: None, cols: 80, rows: 24, "
            "created_unix_ms: 0, controller: None, controller_name: None, exited: Some(0) })");
}

struct ReplyBodyCase {
  const char* name;
  Bytes body;
  // When debug is set, the body must decode and print as this text; when it is unset, decoding
  // must fail with error.
  std::optional<std::string> debug;  // else the error kind
  K error = K::BadValue;
};

class ReplyBodies : public testing::TestWithParam<ReplyBodyCase> {};

TEST_P(ReplyBodies, Decode) {
  const auto& c = GetParam();
  auto r = decode_control_reply(c.body);
  if (c.debug) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(fmt_control_reply(*r), *c.debug);
  } else {
    ASSERT_FALSE(r.ok()) << fmt_control_reply(*r);
    EXPECT_EQ(r.error().kind, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyBodies,
    testing::Values(
        ReplyBodyCase{"control_mode_ok", {0x07}, "ControlModeOk"},
        ReplyBodyCase{"trailing_bytes_ignored", {0x07, 0xFF, 0x00, 0x12}, "ControlModeOk"},
        ReplyBodyCase{"pong", {0x0B, 0x05}, "Pong { nonce: 5 }"},
        ReplyBodyCase{"index_12", {0x0C}, std::nullopt, K::BadValue},
        ReplyBodyCase{"index_bad_varint", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, std::nullopt, K::BadVarint},
        ReplyBodyCase{"empty", {}, std::nullopt, K::UnexpectedEnd},
        ReplyBodyCase{"error_code_4", {0x05, 0x04, 0x01, 'x'}, std::nullopt, K::BadValue},
        ReplyBodyCase{"error", {0x05, 0x01, 0x02, 'n', 'o'}, "Error { code: NotPermitted, message: \"no\" }"},
        ReplyBodyCase{"bell", {0x03, 0x01, 0x05}, "SessionEvent { session: 1, event: Bell }"},
        ReplyBodyCase{"event_index_8", {0x03, 0x01, 0x08}, std::nullopt, K::BadValue},
        ReplyBodyCase{"resized", {0x03, 0x03, 0x01, 0x50, 0x18},
                      "SessionEvent { session: 3, event: Resized { cols: 80, rows: 24 } }"},
        ReplyBodyCase{"resized_cols_over_16_bits", {0x03, 0x03, 0x01, 0xFF, 0xFF, 0x04, 0x18}, std::nullopt,
                      K::BadVarint},
        ReplyBodyCase{"exited_bad_tag", {0x03, 0x03, 0x06, 0x02}, std::nullopt, K::BadOptionTag},
        ReplyBodyCase{"ticket", {0x06, 0x03, 'a', 'b', 'c'}, "Ticket(\"abc\")"},
        ReplyBodyCase{"ticket_not_utf8", {0x06, 0x01, 0xC0}, std::nullopt, K::BadUtf8},
        ReplyBodyCase{"hello_ok_role_2", {0x00, 0x07, 0x02}, std::nullopt, K::BadValue},
        ReplyBodyCase{"hello_ok",
                      {0x00, 0x07, 0x01, 0x01, 'v', 0x01, 'h', 0x00, 0x01, 0x03, 0x01, 0x02, 0xFF, 0x00},
                      "HelloOk { viewer_id: 7, role: ReadOnly, daemon: DaemonInfo { version: \"v\", hostname: \"h\" }, "
                      "sessions: [], credential: Some([1, 2, 255]), credential_expires_unix: None }"},
        // Announces 2^60 sessions with three bytes behind it.
        ReplyBodyCase{"sessions_huge_count",
                      {0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x02, 0x03},
                      std::nullopt,
                      K::UnexpectedEnd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestBodies, RefusedValues) {
  struct Case {
    Bytes body;
    K error;
  };
  // Each decode must fail, and with exactly the listed kind.
  const Case cases[] = {
      {{0x0D}, K::BadValue},                                     // no request 13
      {{0x00, 0x00, 0x04, 0x00}, K::BadValue},                   // no HelloAuth 4
      {{0x00, 0xFF, 0xFF, 0x04}, K::BadVarint},                  // protocol over 16 bits
      {{0x09, 0x01, 'k', 0x00, 0x02, 0x00, 0x00}, K::BadValue},  // no Role 2
      {{0x09, 0x01, 'k', 0x00, 0x00, 0xED, 0x02, 0x03}, K::BadOptionTag},
      {{0x08, 0x02, 0xC3, 0x28}, K::BadUtf8},
      {{}, K::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    auto r = decode_control_request(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.error);
  }
}

TEST(DebugText, EventsAndRecords) {
  EXPECT_EQ(fmt_session_event(se::ControllerChanged{5, std::nullopt}), "ControllerChanged(Some(5), None)");
  EXPECT_EQ(fmt_session_event(se::CwdChanged{"/"}), "CwdChanged(Some(\"/\"))");
  EXPECT_EQ(fmt_session_event(se::Exited{-1}), "Exited { status: Some(-1) }");
  EXPECT_EQ(fmt_session_event(se::Removed{}), "Removed");
  EXPECT_EQ(fmt_control_reply(rp::Sessions{{}}), "Sessions([])");
  EXPECT_EQ(fmt_control_reply(rp::PasskeyCert{{1, 2, 255}, 9}), "PasskeyCert { cert: [1, 2, 255], expires_unix: 9 }");
  EXPECT_EQ(fmt_control_reply(rp::SshEnrollCommand{"c", "l", 1}),
            "SshEnrollCommand { command: \"c\", label: \"l\", expires_unix: 1 }");
  EXPECT_EQ(fmt_ssh_enrollment(SshEnrollment{"e", "h", "k", 1, Role::ReadWrite, 2, "c", "kh\n", "s"}),
            "SshEnrollment { endpoint_id: \"e\", hostname: \"h\", key_id: \"k\", serial: 1, role: ReadWrite, "
            "expires_unix: 2, certificate: \"c\", known_hosts: \"kh\\n\", ssh_config: \"s\" }");
  // Only the prefix is compared, since the default SshEnrollment's field values are not fixed
  // here.
  EXPECT_EQ(fmt_control_reply(rp::SshCert{SshEnrollment{}}).rfind("SshCert(SshEnrollment { ", 0), 0u);
  EXPECT_EQ(fmt_role(Role::ReadOnly), "ReadOnly");
  EXPECT_EQ(fmt_error_code(ErrorCode::Internal), "Internal");
  EXPECT_EQ(fmt_daemon_info(DaemonInfo{"1", "b"}), "DaemonInfo { version: \"1\", hostname: \"b\" }");
  EXPECT_EQ(fmt_control_reply(rp::Rejected{"no"}), "Rejected { reason: \"no\" }");
}

// len = n - 4 assumes a 3-byte length prefix. For n = 1,048,576 the text is 1,048,572 bytes, which
// is in that range, and the EXPECT_EQ catches any other length.
Bytes op8_body_of_size(size_t n) {
  // index (1 byte), text length (3 bytes for lengths from 2^14 to 2^21), text
  const size_t len = n - 4;
  ControlRequest r = rq::Op8{std::string(len, 'a')};
  Bytes body = encode_control_request_body(r);
  EXPECT_EQ(body.size(), n);
  return body;
}

TEST(Frame, BodyLimitIsInclusive) {
  // A body of exactly 1,048,576 bytes is framed, giving 1,048,580 bytes with the 4-byte header.
  // The header bytes 00 00 10 00 are the length 0x100000, least significant byte first.
  auto at_limit = frame_body(op8_body_of_size(1'048'576));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), 1'048'580u);
  EXPECT_EQ(Bytes(at_limit->begin(), at_limit->begin() + 4), (Bytes{0x00, 0x00, 0x10, 0x00}));

  // 1,048,573 characters, plus 1 index byte and 3 length bytes, make a 1,048,577-byte body, one
  // over the limit.
  auto over = encode_control_request(rq::Op8{std::string(1'048'573, 'a')});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ControlFrameError::too_large(1'048'577));
  EXPECT_EQ(over.error().text(), "frame of 1048577 bytes exceeds the 1048576 byte limit");
  // The wrapped Error keeps the same text and adds no cause, unlike the codec error in the last
  // test.
  Error e = wrap_control_frame_error(over.error());
  EXPECT_EQ(e.alternate(), "frame of 1048577 bytes exceeds the 1048576 byte limit");
  EXPECT_TRUE(e.causes().empty());

  // The reply path refuses the same over-long body length.
  auto reply_over = encode_control_reply(rp::Ticket{std::string(1'048'573, 'a')});
  ASSERT_FALSE(reply_over.ok());
  EXPECT_EQ(reply_over.error().length, 1'048'577u);
}

TEST(Frame, HeaderOverTheLimitFailsBeforeTheBody) {
  struct Case {
    Bytes buffered;
    std::optional<uint32_t> ready;  // body length once the whole frame is in
    bool too_large = false;
  };
  // peek_frame reports TooLarge as soon as the header announces more than the limit. It returns
  // nullopt while the header or body is incomplete, and the body length once the whole frame is
  // buffered.
  const Case cases[] = {
      {{0x01, 0x00, 0x10, 0x00}, std::nullopt, true},  // 1,048,577: refused at once
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, std::nullopt, true},
      {{0x00, 0x00, 0x10, 0x00}, std::nullopt},        // 1,048,576: waits for its body
      {{0x01, 0x00, 0x10}, std::nullopt},              // header incomplete
      {{}, std::nullopt},
      {{0x00, 0x00, 0x00, 0x00}, 0u},                  // empty body, a valid header
      {{0x02, 0x00, 0x00, 0x00, 0x0B}, std::nullopt},  // one body byte missing
      {{0x02, 0x00, 0x00, 0x00, 0x0B, 0x05, 0x07}, 2u},
  };
  for (const auto& c : cases) {
    auto r = peek_frame(c.buffered);
    if (c.too_large) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ControlFrameError::Kind::TooLarge);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.ready);
  }
  // The refused length is reported, not just the kind.
  EXPECT_EQ(peek_frame(Bytes{0x01, 0x00, 0x10, 0x00}).error().length, 1'048'577u);
}

// The codec error shows the decoder's message in its text and again as its
// cause.
TEST(Frame, CodecErrorChain) {
  auto decoded = decode_control_reply(Bytes{});
  ASSERT_FALSE(decoded.ok());
  // from_decode turns the decoder's UnexpectedEnd into a frame error, which is then wrapped as an
  // Error.
  const ControlFrameError fe = ControlFrameError::from_decode(decoded.error());
  Error e = wrap_control_frame_error(fe);
  // Plain formatting shows the text alone, while the alternate form {:#} appends the cause after a
  // colon.
  EXPECT_EQ(fmt::format("{}", e), "compact: Hit the end of buffer, expected more data");
  EXPECT_EQ(fmt::format("{:#}", e),
            "compact: Hit the end of buffer, expected more data: Hit the end of buffer, expected more data");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace tovira::proto
