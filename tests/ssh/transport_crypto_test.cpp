// Packet protection and key-exchange primitives of the transport.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>

#include <fstream>
#include <sstream>

#include "crypto/x25519.hpp"
#include "ssh/kex.hpp"
#include "ssh/transport_cipher.hpp"
#include "support/hex.hpp"

using namespace tovira;
using namespace tovira::ssh;
using tovira::test_hex::unhex;

namespace {

// Reads a test-vector file from the wycheproof folder under the data directory given at build
// time; a missing or malformed file makes parse throw and the test fail.
boost::json::value load_json(const std::string& name) {
  std::ifstream f(std::string(TOVIRA_TRANSPORT_TEST_DATA) + "/ssh_transport/wycheproof/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return boost::json::parse(ss.str());
}

wire::Bytes random_bytes(size_t n) {
  wire::Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// An expected all-zero shared secret marks an input the function must refuse, even where the
// file's result is not "invalid"; all other vectors must match byte for byte.
TEST(X25519, WycheproofVectors) {
  auto doc = load_json("x25519_test.json");
  int checked = 0, refused = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    for (const auto& t : group.at("tests").as_array()) {
      auto priv = unhex(t.at("private").as_string());
      auto pub = unhex(t.at("public").as_string());
      auto shared = unhex(t.at("shared").as_string());
      auto id = t.at("tcId").as_int64();
      auto got = crypto::x25519::shared_secret(priv, pub);
      bool zero = std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; });
      if (zero || t.at("result").as_string() == "invalid") {
        EXPECT_FALSE(got.ok()) << "tcId " << id << " must be refused";
        ++refused;
      } else {
        ASSERT_TRUE(got.ok()) << "tcId " << id;
        EXPECT_EQ(wire::Bytes(got->view().begin(), got->view().end()), shared) << "tcId " << id;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 400);
  EXPECT_GT(refused, 20);
}

TEST(X25519, RefusesWrongSizes) {
  wire::Bytes k(32, 1), short_u(31, 9), long_u(33, 9);
  EXPECT_FALSE(crypto::x25519::shared_secret(k, short_u).ok());
  EXPECT_FALSE(crypto::x25519::shared_secret(k, long_u).ok());
  EXPECT_FALSE(crypto::x25519::shared_secret(short_u, k).ok());
}

TEST(AesGcm, WycheproofVectors) {
  auto doc = load_json("aes_gcm_test.json");
  int n = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    // Only groups with a 256-bit key, 96-bit IV and 128-bit tag are used; the others are skipped,
    // not failed.
    if (group.at("keySize").as_int64() != 256 || group.at("ivSize").as_int64() != 96 ||
        group.at("tagSize").as_int64() != 128)
      continue;
    for (const auto& t : group.at("tests").as_array()) {
      auto key = unhex(t.at("key").as_string());
      auto iv = unhex(t.at("iv").as_string());
      auto aad = unhex(t.at("aad").as_string());
      auto msg = unhex(t.at("msg").as_string());
      auto ct = unhex(t.at("ct").as_string());
      auto tag = unhex(t.at("tag").as_string());
      auto id = t.at("tcId").as_int64();
      bool valid = t.at("result").as_string() != "invalid";
      wire::Bytes buf = ct;
      // With false, aes256_gcm decrypts buf in place and checks the tag passed in; the result must
      // be true exactly for vectors not marked invalid.
      bool opened = aes256_gcm(false, key, iv, aad, buf.data(), buf.size(), tag.data());
      EXPECT_EQ(opened, valid) << "tcId " << id;
      // Valid vectors also run the other way: encrypting msg with the same key, IV and AAD must
      // give the expected ciphertext and write the expected tag into out_tag.
      if (valid) {
        EXPECT_EQ(buf, msg) << "tcId " << id;
        wire::Bytes enc = msg;
        uint8_t out_tag[16];
        ASSERT_TRUE(aes256_gcm(true, key, iv, aad, enc.data(), enc.size(), out_tag));
        EXPECT_EQ(enc, ct) << "tcId " << id;
        EXPECT_EQ(wire::Bytes(out_tag, out_tag + 16), tag) << "tcId " << id;
      }
      ++n;
    }
  }
  EXPECT_GT(n, 60);
}

// Every cipher and MAC pair: packets sealed by one side open on the other,
// in sequence, and any changed byte, a wrong sequence number or a wrong key
// makes opening fail.
struct Suite {
  const char* cipher;
  const char* mac;
};

class PacketProtection : public ::testing::TestWithParam<Suite> {};

TEST_P(PacketProtection, RoundTripAndTamper) {
  const auto [cipher, mac] = GetParam();
  const CipherSpec* cs = find_cipher(cipher);
  const MacSpec* ms = cs->aead ? nullptr : find_mac(mac);
  // At least one IV byte is drawn and only the first iv_len are passed, so a suite with iv_len 0
  // gets an empty view over a real buffer.
  auto key = random_bytes(cs->key_len), iv = random_bytes(std::max<size_t>(cs->iv_len, 1));
  auto mk = random_bytes(ms ? ms->key_len : 0);
  auto make = [&](bool enc) {
    auto c = PacketCipher::make(cipher, mac, enc, key, wire::ByteView(iv).first(cs->iv_len), mk);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  };
  auto sealer = make(true);
  auto opener = make(false);
  const size_t bs = sealer->block_size(), tag = sealer->tag_size();
  // The header the opener must read first is 4 bytes when the length is left out of the
  // encryption, otherwise one whole cipher block.
  EXPECT_EQ(opener->header_size(), opener->length_excluded() ? 4u : bs);

  // build captures sealer by reference, so reassigning sealer below makes it seal with the fresh
  // context.
  auto build = [&](size_t payload_len, uint32_t seq) {
    size_t unpadded = 1 + payload_len + (sealer->length_excluded() ? 0 : 4);
    // Padding brings the encrypted part to a multiple of the block size with at least 4 bytes:
    // with bs 16, length included and payload 9, unpadded is 14, pad 2 becomes 18 and plen is 28,
    // so 4 + 28 = 32; a remainder of 0 gives a full block of padding.
    size_t pad = bs - unpadded % bs;
    if (pad < 4) pad += bs;
    size_t plen = 1 + payload_len + pad;
    wire::Bytes pkt(4 + plen + tag);
    wire::put_be32(pkt.data(), uint32_t(plen));
    pkt[4] = uint8_t(pad);
    for (size_t i = 0; i < payload_len; ++i) pkt[5 + i] = uint8_t(i * 7 + seq);
    wire::Bytes clear(pkt.begin(), pkt.end() - tag);
    EXPECT_TRUE(sealer->seal(pkt.data(), 4 + plen, seq));
    // The whole packet after the length field is encrypted; comparing all of
    // it (at least 8 bytes) cannot match by chance the way a 1-byte payload can.
    EXPECT_NE(wire::Bytes(pkt.begin() + 4, pkt.begin() + 4 + plen), wire::Bytes(clear.begin() + 4, clear.end()));
    return std::pair{pkt, clear};
  };

  // In-order stream of packets of several sizes.
  uint32_t seq = 0xfffffffe;  // crosses the wrap of the sequence number
  for (size_t len : {1u, 15u, 16u, 100u, 1000u, 32768u}) {
    auto [pkt, clear] = build(len, seq);
    uint32_t plen = opener->peek_length(pkt.data(), seq);
    ASSERT_EQ(plen + 4 + tag, pkt.size());
    ASSERT_TRUE(opener->open(pkt.data(), 4 + plen, seq)) << len;
    EXPECT_EQ(wire::Bytes(pkt.begin() + 4, pkt.end() - tag), wire::Bytes(clear.begin() + 4, clear.end()));
    // With seq starting at 0xfffffffe, the six packets use 0xfffffffe, 0xffffffff, 0, 1, 2 and 3.
    ++seq;
  }

  // Tampering: each case uses a fresh pair of contexts at the same point.
  struct Case {
    const char* what;
    size_t pos;  // byte to flip, counted from the end when >= 1000
    int seq_delta;
  };
  const Case cases[] = {{"payload byte", 6, 0},
                        {"padding length", 4, 0},
                        {"last tag byte", 1001, 0},
                        {"first tag byte", 1000 + tag, 0},
                        {"length byte", 3, 0},
                        {"replayed packet", 0, 1}};
  for (const auto& c : cases) {
    sealer = make(true);
    auto o2 = make(false);
    auto [pkt, clear] = build(64, 5);
    uint32_t rseq = 5;
    if (c.seq_delta == 0) {
      // Positions of 1000 and above are taken from the end: with a 16-byte tag, 1016 gives
      // pkt.size() - 16, the first tag byte, and 1001 gives the last byte; 3 is the low byte of
      // the length and 4 the padding length.
      pkt[c.pos >= 1000 ? pkt.size() - (c.pos - 1000) : c.pos] ^= 0x01;
    } else {
      // The receiver has taken this packet once; the same bytes again as the next packet.
      wire::Bytes copy = pkt;
      // The copy is opened under sequence 5, moving o2 past that packet; the untouched original is
      // then offered as packet 6.
      uint32_t plen = o2->peek_length(copy.data(), rseq);
      ASSERT_TRUE(o2->open(copy.data(), 4 + plen, rseq));
      rseq = 6;
    }
    uint32_t plen = o2->peek_length(pkt.data(), rseq);
    // A changed length can make the sizes disagree, and the && then skips open, so open is never
    // called with a length that does not fit pkt.
    bool opened = plen + 4 + tag == pkt.size() && o2->open(pkt.data(), 4 + plen, rseq);
    EXPECT_FALSE(opened) << c.what;
  }

  // A receiver with other keys refuses the packet.
  auto other_key = random_bytes(cs->key_len), other_mk = random_bytes(mk.size());
  auto wrong = PacketCipher::make(cipher, mac, false, other_key, wire::ByteView(iv).first(cs->iv_len), other_mk);
  ASSERT_TRUE(wrong.ok());
  sealer = make(true);
  auto [pkt, clear] = build(64, 0);
  uint32_t plen = (*wrong)->peek_length(pkt.data(), 0);
  EXPECT_FALSE(plen + 4 + tag == pkt.size() && (*wrong)->open(pkt.data(), 4 + plen, 0));
}

// Sealing with the payload taken from its own buffer gives the same packet,
// byte for byte, as sealing it in place, and leaves that buffer untouched.
TEST_P(PacketProtection, SealFromSeparatePayloadMatchesInPlace) {
  const auto [cipher, mac] = GetParam();
  const CipherSpec* cs = find_cipher(cipher);
  const MacSpec* ms = cs->aead ? nullptr : find_mac(mac);
  auto key = random_bytes(cs->key_len), iv = random_bytes(cs->iv_len), mk = random_bytes(ms ? ms->key_len : 0);
  auto in_place = PacketCipher::make(cipher, mac, true, key, iv, mk);
  auto separate = PacketCipher::make(cipher, mac, true, key, iv, mk);
  ASSERT_TRUE(in_place.ok() && separate.ok());
  const size_t bs = (*in_place)->block_size(), tag = (*in_place)->tag_size();
  uint32_t seq = 7;
  for (size_t len : {1u, 3u, 17u, 1000u, 32768u}) {
    size_t pad = bs - (1 + len + ((*in_place)->length_excluded() ? 0 : 4)) % bs;
    if (pad < 4) pad += bs;
    size_t plen = 1 + len + pad;
    // payload and padding are random, and b is copied from a before the payload goes in, so b's
    // payload area holds zeros and only the separate payload pointer can supply it.
    wire::Bytes a(4 + plen + tag), payload = random_bytes(len), padding = random_bytes(pad);
    wire::put_be32(a.data(), uint32_t(plen));
    a[4] = uint8_t(pad);
    std::copy(padding.begin(), padding.end(), a.begin() + 5 + len);
    wire::Bytes b = a, kept = payload;
    std::copy(payload.begin(), payload.end(), a.begin() + 5);
    ASSERT_TRUE((*in_place)->seal(a.data(), 4 + plen, seq));
    ASSERT_TRUE((*separate)->seal(b.data(), 4 + plen, seq, payload.data()));
    EXPECT_EQ(a, b) << len;
    EXPECT_EQ(payload, kept);
    ++seq;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllSuites, PacketProtection,
    ::testing::Values(Suite{"chacha20-poly1305@openssh.com", ""}, Suite{"aes256-gcm@openssh.com", ""},
                      Suite{"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
                      Suite{"aes192-ctr", "hmac-sha2-256-etm@openssh.com"}, Suite{"aes128-ctr", "hmac-sha2-512"},
                      Suite{"aes256-ctr", "hmac-sha2-256"}),
    [](const auto& info) {
      // Test names must be letters, digits and underscores: "aes256-ctr" with "hmac-sha2-256"
      // becomes "aes256_ctr_hmac_sha2_256", and an AEAD suite ends in "_" from its empty MAC.
      std::string n = std::string(info.param.cipher) + "_" + info.param.mac;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// DH public values must lie in [2, p-2] and be minimal non-negative mpints.
TEST(DhRange, PublicValueChecks) {
  const wire::Bytes p = modp_prime(2048);
  ASSERT_EQ(p.size(), 256u);
  // Subtracts a small k from the big-endian value, carrying a borrow leftward: a last byte of 0x01
  // minus 2 becomes 0xff with a borrow of 1 into the byte before.
  auto minus = [&](uint8_t k) {
    wire::Bytes v = p;
    int i = int(v.size()) - 1;
    uint8_t borrow = k;
    while (borrow && i >= 0) {
      uint8_t old = v[i];
      v[i] = uint8_t(old - borrow);
      borrow = old < borrow ? 1 : 0;
      --i;
    }
    return v;
  };
  auto as_mpint = [](wire::Bytes mag) {  // body of an mpint for a positive magnitude
    // An mpint is two's complement, so a magnitude whose top bit is set needs a leading zero byte
    // to stay positive.
    if (!mag.empty() && (mag[0] & 0x80)) mag.insert(mag.begin(), 0);
    return mag;
  };
  wire::Bytes p_plus_1 = p;
  // Adds one from the last byte, carrying while a byte wraps to 0; the loop body is empty because
  // the increment happens in the condition.
  for (int i = int(p_plus_1.size()) - 1; i >= 0 && ++p_plus_1[i] == 0; --i) {
  }
  struct Case {
    const char* what;
    wire::Bytes mpint;
    bool valid;
  };
  // The empty body is zero; {0xff} and {0x80, 0x01} have the sign bit set and so are negative;
  // {0x00, 0x05} is refused for a leading zero that 0x05 does not need.
  const Case cases[] = {
      {"zero", {}, false},
      {"one", {0x01}, false},
      {"two", {0x02}, true},
      {"p-2", as_mpint(minus(2)), true},
      {"p-1", as_mpint(minus(1)), false},
      {"p", as_mpint(p), false},
      {"p+1", as_mpint(p_plus_1), false},
      {"negative", {0x80, 0x01}, false},
      {"negative one", {0xff}, false},
      {"leading zero byte", {0x00, 0x05}, false},
      {"mid value", {0x12, 0x34, 0x56}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(dh_public_value_valid(c.mpint, p), c.valid) << c.what;
}

TEST(DhGroupExchange, GroupSizedToRequest) {
  struct Case {
    uint32_t min, n, max;
    std::optional<int> bits;
  };
  // The table expects the smallest of the offered sizes at or above n, 8192 when n is larger than
  // all, and nullopt when min <= n <= max fails or no size lies between min and max; e.g.
  // 3000/4000/5000 gives 4096 and 1024/1024/8192 gives 2048.
  const Case cases[] = {
      {2048, 2048, 8192, 2048}, {2048, 3072, 8192, 3072}, {2048, 7680, 8192, 8192}, {2048, 8192, 8192, 8192},
      {1024, 1024, 8192, 2048}, {3000, 4000, 5000, 4096}, {2048, 8192, 4096, std::nullopt},
      {1024, 1024, 1024, std::nullopt}, {9000, 9000, 10000, std::nullopt}, {4096, 2048, 8192, std::nullopt},
      {8192, 10000, 16384, 8192},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_gex_group(c.min, c.n, c.max), c.bits) << c.min << "/" << c.n << "/" << c.max;
  // Each prime used by the exchange must be exactly bits / 8 bytes long, e.g. 3072 bits as 384
  // bytes.
  for (int bits : {2048, 3072, 4096, 6144, 8192}) EXPECT_EQ(modp_prime(bits).size() * 8, size_t(bits));
}

}  // namespace
