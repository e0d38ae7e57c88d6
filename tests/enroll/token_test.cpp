/*
 * Tests enrollment tokens: a fixed prefix followed by lower-case base32 of a binary body. The body
 * holds an endpoint key, a set of addresses, a credential, a role and an expiry. Round trips go
 * through encode_enroll_token and parse_enroll_token, while BodyBuilder and body_with_addrs write
 * bodies byte by byte to reach decoder paths the encoder never produces. An error table pins the
 * TokenError kind and text for each malformed input. Two more tables cover the cheap
 * looks_like_token check and parse_enroll_path, which picks a token and an optional file name out
 * of an SFTP path.
 */
#include "enroll/token.hpp"

#include <gtest/gtest.h>

#include "enroll/base32.hpp"

namespace tovira::enroll {
namespace {

using proto::Bytes;

// RFC 8032, section 7.1, test 1: a public key, so a curve point.
constexpr std::array<uint8_t, 32> kEndpoint = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

// Covers every address kind, a non-default role and an expiry. addrs drops duplicates, as
// DuplicateAddressesCollapse shows.
EnrollToken sample_token() {
  EnrollToken t;
  t.endpoint_id = kEndpoint;
  t.addrs.insert(RelayServer{"https://relay.example.net./"});
  t.addrs.insert(IpSocket{SocketV4{{127, 0, 0, 1}, 4433}});
  t.addrs.insert(IpSocket{SocketV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535}});
  t.addrs.insert(CustomTransport{7, {1, 2, 3}});
  t.credential = {0xDE, 0xAD, 0xBE, 0xEF};
  t.role = Role::ReadOnly;
  t.expires_unix = 1'900'000'000;
  return t;
}

// Wraps a raw body as full token text without going through the encoder.
std::string token_of_body(const Bytes& body) { return std::string(kTokenPrefix) + base32_encode_lower(body); }

// A body written field by field, for bodies no encoder would produce.
struct BodyBuilder {
  Bytes b;
  BodyBuilder& endpoint(const std::array<uint8_t, 32>& e) {
    proto::write_fixed(b, e);
    return *this;
  }
  BodyBuilder& relay(std::string_view url) {
    // Tag 0 selects a relay-server address; BodyLayout shows tag 1 for an IP socket.
    proto::write_variant(b, 0);
    proto::write_str(b, url);
    return *this;
  }
  BodyBuilder& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
};

// Writes the endpoint, the address count and each relay URL, then a fixed tail, so only the URLs
// and the role vary.
Bytes body_with_addrs(std::initializer_list<std::string_view> urls, uint8_t role = 0) {
  BodyBuilder bb;
  bb.endpoint(kEndpoint);
  proto::write_varint_len(bb.b, urls.size());
  for (auto u : urls) bb.relay(u);
  bb.raw({0x00, role, 0x05});  // empty credential, role, expiry 5
  return bb.b;
}

TEST(Token, EncodesAndParsesBack) {
  const EnrollToken t = sample_token();
  const std::string text = encode_enroll_token(t);
  EXPECT_TRUE(looks_like_token(text));
  auto back = parse_enroll_token(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->endpoint_id_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Token, BodyLayout) {
  EnrollToken t;
  t.endpoint_id = kEndpoint;
  t.addrs.insert(IpSocket{SocketV4{{10, 0, 0, 1}, 443}});
  t.credential = {0xAB};
  t.role = Role::ReadWrite;
  t.expires_unix = 300;
  // Varints are little-endian base-128: port 443 becomes 0xBB 0x03 and 300 becomes 0xAC 0x02.
  Bytes expected(kEndpoint.begin(), kEndpoint.end());
  expected.insert(expected.end(), {0x01,                                           // one address
                                   0x01, 0x00, 10, 0, 0, 1, 0xBB, 0x03,            // IpSocket, IPv4, port 443
                                   0x01, 0xAB,                                     // credential
                                   0x00,                                           // ReadWrite
                                   0xAC, 0x02});                                   // 300
  EXPECT_EQ(encode_token_body(t), expected);
}

TEST(Token, TrimsWhiteSpaceAndUpperCaseBodyParses) {
  const std::string text = encode_enroll_token(sample_token());
  std::string upper_body = text;
  for (size_t i = kTokenPrefix.size(); i < upper_body.size(); ++i)
    upper_body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_body[i])));
  // looks_like_token insists on lower case, yet the parser still accepts an upper-case body and
  // trims Unicode spaces around the text.
  EXPECT_FALSE(looks_like_token(upper_body));
  EXPECT_TRUE(parse_enroll_token(upper_body).ok());
  EXPECT_TRUE(parse_enroll_token("\xe2\x80\x83 \t" + text + "\n\xc2\xa0").ok());
}

TEST(Token, DuplicateAddressesCollapse) {
  auto t = parse_enroll_token(token_of_body(body_with_addrs({"https://a.example/", "https://a.example/"})));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->addrs.size(), 1u);
}

TEST(Token, TrailingBytesIgnored) {
  Bytes body = encode_token_body(sample_token());
  const auto plain = parse_enroll_token(token_of_body(body));
  // Bytes after the expiry are ignored, so the result equals the plain parse.
  body.insert(body.end(), {0xFF, 0xFF, 0x00});
  auto t = parse_enroll_token(token_of_body(body));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(*t, *plain);
}

// Every proper prefix of the body, the empty one included, fails with the same end-of-buffer
// error, so no trailing field is optional.
TEST(Token, EveryCutBodyIsBadBody) {
  const Bytes body = encode_token_body(sample_token());
  for (size_t n = 0; n < body.size(); ++n) {
    auto t = parse_enroll_token(token_of_body(Bytes(body.begin(), body.begin() + n)));
    ASSERT_FALSE(t.ok()) << n;
    EXPECT_EQ(t.error().kind, TokenError::Kind::BadBody) << n;
    EXPECT_EQ(t.error().text(), "Hit the end of buffer, expected more data") << n;
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  TokenError::Kind kind;
  std::string message;  // empty: not checked
  // Checked only when set, against the kind the body decoder reports.
  std::optional<proto::DecodeErrorKind> body_kind = std::nullopt;
};

class TokenErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(TokenErrors, KindAndText) {
  const auto& c = GetParam();
  auto r = parse_enroll_token(c.text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, c.kind);
  if (!c.message.empty()) {
    EXPECT_EQ(r.error().text(), c.message);
  }
  if (c.body_kind) {
    EXPECT_EQ(r.error().body.kind, *c.body_kind);
  }
}

std::array<uint8_t, 32> not_a_point() {
  std::array<uint8_t, 32> e{};
  e[0] = 2;  // y = 2 has no x
  return e;
}

// The declared credential length of 2^60 far exceeds the two bytes that follow, and parsing must
// end with the ordinary end-of-buffer error.
std::string huge_credential_token() {
  BodyBuilder bb;
  bb.endpoint(kEndpoint).raw({0x00});               // no addresses
  proto::write_varint_u64(bb.b, uint64_t{1} << 60);  // credential length
  bb.raw({0x01, 0x02});
  return token_of_body(bb.b);
}

using TK = TokenError::Kind;
using DK = proto::DecodeErrorKind;
// The prefix is checked first and case-sensitively, then the base32 text. Base32 error positions
// count from 0 after the prefix: in "aaaaaaaaa1aaaaaa" the "1" is at 9. Body decoding comes last,
// where invalid values such as role 2 or address tag 3 are BadValue and an over-long port varint
// is BadVarint.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenErrors,
    testing::Values(
        ErrorCase{"empty", "", TK::WrongPrefix, "wrong prefix, expected tovira"},
        ErrorCase{"short", "tovir", TK::WrongPrefix, "wrong prefix, expected tovira"},
        ErrorCase{"upper_prefix", "TOVIRAaaaa", TK::WrongPrefix, "wrong prefix, expected tovira"},
        ErrorCase{"prefix_only", "tovira", TK::BadBody, "Hit the end of buffer, expected more data"},
        ErrorCase{"six_chars", "toviraaaaaaa", TK::BadEncoding, "invalid length at 5"},
        ErrorCase{"tenth_char_one", "toviraaaaaaaaaa1aaaaaa", TK::BadEncoding, "invalid symbol at 9"},
        ErrorCase{"padding", "toviramy======", TK::BadEncoding, "invalid symbol at 2"},
        ErrorCase{"inner_space", "tovira aaaaaaa", TK::BadEncoding, "invalid symbol at 0"},
        ErrorCase{"trailing_bits", "toviramz", TK::BadEncoding, "non-zero trailing bits at 1"},
        ErrorCase{"not_a_curve_point", token_of_body(BodyBuilder{}.endpoint(not_a_point()).raw({0, 0, 0, 0}).b),
                  TK::BadBody, "", DK::BadValue},
        ErrorCase{"relay_not_a_url", token_of_body(body_with_addrs({"not a url"})), TK::BadBody, "", DK::BadValue},
        ErrorCase{"relay_bad_host", token_of_body(body_with_addrs({"https://exa mple/"})), TK::BadBody, "",
                  DK::BadValue},
        ErrorCase{"role_2", token_of_body(body_with_addrs({}, 2)), TK::BadBody, "", DK::BadValue},
        ErrorCase{"address_index_3", token_of_body(BodyBuilder{}.endpoint(kEndpoint).raw({1, 3}).b), TK::BadBody, "",
                  DK::BadValue},
        ErrorCase{"ip_family_2", token_of_body(BodyBuilder{}.endpoint(kEndpoint).raw({1, 1, 2, 1, 2, 3, 4, 0}).b),
                  TK::BadBody, "", DK::BadValue},
        ErrorCase{"port_over_16_bits",
                  token_of_body(BodyBuilder{}.endpoint(kEndpoint).raw({1, 1, 0, 1, 2, 3, 4, 0xFF, 0xFF, 0x04}).b),
                  TK::BadBody, "", DK::BadVarint},
        ErrorCase{"relay_not_utf8", token_of_body(BodyBuilder{}.endpoint(kEndpoint).raw({1, 0, 1, 0xFF}).b),
                  TK::BadBody, "Tried to parse invalid utf-8"},
        ErrorCase{"credential_2_pow_60", huge_credential_token(), TK::BadBody,
                  "Hit the end of buffer, expected more data"}),
    [](const auto& info) { return std::string(info.param.name); });

// "tovira" and 34 base32 letters is 40 bytes.
const std::string k40 = "tovira" + std::string(34, 'a');

// A token-looking text has the lower-case prefix and more than 40 characters, each after the
// prefix a lower-case letter or digit, with no surrounding blanks. The 40-character k40 fails and
// 41 characters pass.
TEST(LooksLikeToken, Table) {
  const std::pair<std::string, bool> cases[] = {
      {k40, false},
      {k40 + "a", true},
      {k40 + "0", true},  // every digit passes, though base32 has only 2-7
      {"tovira" + std::string(31, 'z') + "0189", true},
      {"TOVIRA" + std::string(35, 'a'), false},
      {"tovira" + std::string(34, 'a') + "A", false},
      {" " + k40 + "a", false},
      {k40 + "a ", false},
      {k40 + "-", false},
      {"toviri" + std::string(35, 'a'), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(looks_like_token(text), expected) << text;
}

// Blanks are trimmed, then whole runs of one quote kind, then leading "./" pieces and slashes. At
// most one further component is kept, taken as is, even ".". A path with a second component or a
// leading "x/" or "../" is rejected.
TEST(EnrollPath, Table) {
  const std::string t = encode_enroll_token(sample_token());
  struct Case {
    std::string path;
    std::optional<EnrollPath> result;
  };
  const auto token_only = EnrollPath{t, std::nullopt};
  const Case cases[] = {
      {t, token_only},
      {"\"" + t + "\"", token_only},
      {"'" + t + "'", token_only},
      {"./" + t + "/", token_only},
      {"/" + t, token_only},
      {"././" + t + "/cert.pub", EnrollPath{t, "cert.pub"}},
      {t + "//", token_only},
      {"  " + t + "/config\t", EnrollPath{t, "config"}},
      {"\"\"" + t + "\"", token_only},  // whole runs of quotes
      {"///" + t + "///", token_only},
      {t + "/.", EnrollPath{t, "."}},
      // apostrophes outside double quotes: the double quotes stay
      {"'\"" + t + "\"'", std::nullopt},
      {"\" " + t + "\"", std::nullopt},  // no second trim inside the quotes
      {t + "/a/b", std::nullopt},
      {t + "//x", std::nullopt},
      {"x/" + t, std::nullopt},
      {"../" + t, std::nullopt},
      {k40, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_enroll_path(c.path), c.result) << c.path;
}

}  // namespace
}  // namespace tovira::enroll
