// Public signature vectors (Project Wycheproof) through PublicKey::verify:
// the keys and signatures are put in SSH form and every vector's verdict
// must match.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/wire.hpp"
#include "keys/keys.hpp"
#include "support.hpp"
#include "support/hex.hpp"

namespace {

using tovira::keys::PublicKey;
namespace json = boost::json;
namespace wire = tovira::wire;
using tovira::test_hex::unhex;

std::string_view str(const json::value& v, std::string_view key) {
  const auto& s = v.as_object().at(key).as_string();
  return {s.data(), s.size()};
}

struct VectorFile {
  std::string file;
  std::string signature_algorithm;  // SSH name
  std::string key_algorithm;        // SSH public-key name
  std::string curve;                // for ECDSA
  size_t field_bytes = 0;           // for ECDSA
};
void PrintTo(const VectorFile& v, std::ostream* os) { *os << v.file; }

// The SSH public-key blob of a test group's key.
wire::Bytes key_blob(const VectorFile& vf, const json::value& group) {
  wire::Writer w;
  w.string(vf.key_algorithm);
  const auto& pk = group.as_object().at("publicKey");
  if (vf.key_algorithm == "ssh-ed25519") {
    w.string(unhex(str(pk, "pk")));
  } else if (vf.key_algorithm == "ssh-rsa") {
    w.mpint_unsigned(unhex(str(pk, "publicExponent"))).mpint_unsigned(unhex(str(pk, "modulus")));
  } else {
    w.string(vf.curve).string(unhex(str(pk, "uncompressed")));
  }
  return std::move(w).take();
}

// The SSH signature blob, or nothing when the vector's signature has no SSH
// form (a P1363 signature of the wrong length only tests that framing).
std::optional<wire::Bytes> signature_blob(const VectorFile& vf, const wire::Bytes& sig) {
  wire::Writer w;
  w.string(vf.signature_algorithm);
  if (vf.field_bytes == 0) {
    w.string(sig);
  } else {
    if (sig.size() != 2 * vf.field_bytes) return std::nullopt;
    wire::ByteView all(sig);
    wire::Writer inner;
    inner.mpint_unsigned(all.first(vf.field_bytes)).mpint_unsigned(all.subspan(vf.field_bytes));
    w.string(inner.bytes());
  }
  return std::move(w).take();
}

class WycheproofTest : public ::testing::TestWithParam<VectorFile> {};

TEST_P(WycheproofTest, VerdictsMatch) {
  const auto& vf = GetParam();
  std::string text = keys_test::read_file(std::string(KEYS_TEST_DATA_DIR) + "/wycheproof/" + vf.file);
  ASSERT_FALSE(text.empty());
  json::value doc = json::parse(text);
  size_t checked = 0, valid = 0;
  for (const auto& group : doc.as_object().at("testGroups").as_array()) {
    auto key = PublicKey::from_blob(key_blob(vf, group));
    for (const auto& t : group.as_object().at("tests").as_array()) {
      std::string_view result = str(t, "result");
      if (result == "acceptable") continue;  // either verdict is allowed
      auto sig = signature_blob(vf, unhex(str(t, "sig")));
      if (!sig) {
        EXPECT_EQ(result, "invalid");
        continue;
      }
      bool expected = result == "valid";
      // A key the library refuses can only come with invalid vectors.
      bool verified = key.ok() && key->verify(unhex(str(t, "msg")), *sig).ok();
      EXPECT_EQ(verified, expected) << vf.file << " tcId " << t.as_object().at("tcId").as_int64() << ": "
                                    << str(t, "comment");
      ++checked;
      valid += expected;
    }
  }
  EXPECT_GT(checked, 100u);
  EXPECT_GT(valid, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, WycheproofTest,
    ::testing::Values(VectorFile{"ed25519_test.json", "ssh-ed25519", "ssh-ed25519", "", 0},
                      VectorFile{"ecdsa_secp256r1_sha256_p1363_test.json", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256",
                                 "nistp256", 32},
                      VectorFile{"ecdsa_secp384r1_sha384_p1363_test.json", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384",
                                 "nistp384", 48},
                      VectorFile{"ecdsa_secp521r1_sha512_p1363_test.json", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521",
                                 "nistp521", 66},
                      VectorFile{"rsa_signature_2048_sha256_test.json", "rsa-sha2-256", "ssh-rsa", "", 0},
                      VectorFile{"rsa_signature_2048_sha512_test.json", "rsa-sha2-512", "ssh-rsa", "", 0}),
    [](const auto& info) {
      std::string n = info.param.file.substr(0, info.param.file.find('.'));
      return n;
    });

}  // namespace
