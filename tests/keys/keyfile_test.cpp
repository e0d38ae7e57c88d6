// Key files: every supported format as the OpenSSH and PuTTY tools write it,
// the keys we write, encrypted files, malformed files.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <functional>

#include "base/wire.hpp"
#include "keys/keys.hpp"
#include "support.hpp"

namespace {

using namespace keys_test;
using tovira::keys::KeyType;
using tovira::keys::PrivateKey;
using tovira::keys::PublicKey;
namespace wire = tovira::wire;

const std::string kSshKeygen = "/usr/bin/ssh-keygen";
const std::string kPuttygen = "/usr/bin/puttygen";
const std::string kOpenssl = "/usr/bin/openssl";

enum class Tool { SshKeygen, Puttygen, Openssl };

struct KeyFileCase {
  std::string name;
  Tool tool;
  std::vector<std::string> args;  // key generation arguments
  KeyType type;
};

std::string tool_path(Tool t) {
  switch (t) {
    case Tool::SshKeygen: return kSshKeygen;
    case Tool::Puttygen: return kPuttygen;
    default: return kOpenssl;
  }
}

// Generates the case's key file at `path`.
void generate(const KeyFileCase& c, const std::string& path) {
  std::vector<std::string> argv{tool_path(c.tool)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  if (c.tool == Tool::SshKeygen) {
    argv.insert(argv.end(), {"-q", "-N", "", "-C", "test comment " + c.name, "-f", path});
  } else if (c.tool == Tool::Puttygen) {
    argv.insert(argv.end(), {"-q", "-C", "putty " + c.name, "--new-passphrase", "/dev/null", "-o", path});
  } else {
    argv.insert(argv.end(), {"-out", path});
  }
  auto r = run(argv, 60);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The public-key line ("alg base64 [comment]") and SHA256 fingerprint that
// the tool itself reports for the file.
std::pair<std::string, std::string> tool_public(const KeyFileCase& c, const std::string& path) {
  if (c.tool == Tool::Puttygen) {
    auto text = run({kPuttygen, "-L", path});
    auto fp = run({kPuttygen, "-l", "-E", "sha256", path});
    std::string fp_field = fp.out.substr(fp.out.find("SHA256:"));
    return {first_line(text.out), fp_field.substr(0, fp_field.find_first_of(" \n"))};
  }
  auto text = run({kSshKeygen, "-y", "-f", path});
  auto fp = run({kSshKeygen, "-l", "-f", path});
  std::string fp_field = fp.out.substr(fp.out.find(' ') + 1);
  return {first_line(text.out), fp_field.substr(0, fp_field.find(' '))};
}

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

class KeyFileTest : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileTest, LoadsSignsAndWritesBackLikeTheTools) {
  const auto& c = GetParam();
  if (!have_tool(tool_path(c.tool)) || !have_tool(kSshKeygen)) GTEST_SKIP() << "tool missing";
  TempDir dir;
  std::string path = dir.file("key");
  ASSERT_NO_FATAL_FAILURE(generate(c, path));

  auto key = PrivateKey::parse(read_file(path));
  ASSERT_TRUE(key.ok()) << fmt::format("{:#}", key.error());
  EXPECT_EQ(key->type(), c.type);
  const PublicKey& pub = key->public_key();

  if (c.tool == Tool::Openssl) {
    // ssh-keygen cannot read PKCS#8 Ed25519 keys; compare the raw key with
    // what OpenSSL prints.
    auto der = run({kOpenssl, "pkey", "-in", path, "-pubout", "-outform", "DER"});
    ASSERT_GE(der.out.size(), 32u);
    auto raw = pub.ed25519_raw();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(std::string(raw->begin(), raw->end()), der.out.substr(der.out.size() - 32));
    EXPECT_EQ(key->comment(), "");
  } else {
    auto [text, fingerprint] = tool_public(c, path);
    EXPECT_EQ(pub.openssh_text(key->comment()), text);
    EXPECT_EQ(pub.fingerprint_sha256(), fingerprint);
  }
  auto reparsed = PublicKey::from_openssh_text(pub.openssh_text("some comment"));
  ASSERT_TRUE(reparsed.ok());
  EXPECT_TRUE(*reparsed == pub);

  // Every signature algorithm the key offers makes signatures that verify,
  // over these bytes only.
  const std::string message = "data to sign";
  ASSERT_FALSE(key->signature_algorithms().empty());
  for (const auto& alg : key->signature_algorithms()) {
    auto sig = key->sign(alg, wire::as_bytes(message));
    ASSERT_TRUE(sig.ok()) << alg << ": " << fmt::format("{:#}", sig.error());
    EXPECT_TRUE(pub.verify(wire::as_bytes(message), *sig).ok()) << alg;
    EXPECT_FALSE(pub.verify(wire::as_bytes(message + "!"), *sig).ok()) << alg;
  }

  // The key written in OpenSSH form reads back in ssh-keygen and in ours.
  key->set_comment("written back");
  auto text = key->to_openssh_text();
  ASSERT_TRUE(text.ok()) << fmt::format("{:#}", text.error());
  EXPECT_TRUE(text->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(text->ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
  for (size_t pos = text->find('\n') + 1, next; (next = text->find('\n', pos)) != std::string::npos; pos = next + 1) {
    EXPECT_LE(next - pos, 70u);
  }
  std::string out_path = dir.file("written");
  write_file(out_path, *text);
  auto y = run({kSshKeygen, "-y", "-f", out_path});
  EXPECT_EQ(y.status, 0) << y.err;
  EXPECT_EQ(first_line(y.out), pub.openssh_text("written back"));
  auto again = PrivateKey::parse(*text);
  ASSERT_TRUE(again.ok()) << fmt::format("{:#}", again.error());
  EXPECT_TRUE(again->public_key() == pub);
  EXPECT_EQ(again->comment(), "written back");
}

std::vector<KeyFileCase> key_file_cases() {
  std::vector<KeyFileCase> cases;
  cases.push_back({"ed25519_openssh", Tool::SshKeygen, {"-t", "ed25519"}, KeyType::Ed25519});
  cases.push_back({"ed25519_pkcs8_openssl", Tool::Openssl, {"genpkey", "-algorithm", "ed25519"}, KeyType::Ed25519});
  for (std::string fmt_name : {"openssh", "PKCS8", "PEM"}) {
    std::vector<std::string> fmt_args;
    if (fmt_name != "openssh") fmt_args = {"-m", fmt_name};
    auto with = [&](std::vector<std::string> a) {
      a.insert(a.end(), fmt_args.begin(), fmt_args.end());
      return a;
    };
    cases.push_back({"rsa_" + fmt_name, Tool::SshKeygen, with({"-t", "rsa", "-b", "2048"}), KeyType::Rsa});
    cases.push_back({"ecdsa256_" + fmt_name, Tool::SshKeygen, with({"-t", "ecdsa", "-b", "256"}), KeyType::EcdsaP256});
    cases.push_back({"ecdsa384_" + fmt_name, Tool::SshKeygen, with({"-t", "ecdsa", "-b", "384"}), KeyType::EcdsaP384});
    cases.push_back({"ecdsa521_" + fmt_name, Tool::SshKeygen, with({"-t", "ecdsa", "-b", "521"}), KeyType::EcdsaP521});
  }
  for (std::string v : {"2", "3"}) {
    std::vector<std::string> ver{"--ppk-param", "version=" + v};
    auto with = [&](std::vector<std::string> a) {
      a.insert(a.end(), ver.begin(), ver.end());
      return a;
    };
    cases.push_back({"ppk" + v + "_ed25519", Tool::Puttygen, with({"-t", "ed25519"}), KeyType::Ed25519});
    cases.push_back({"ppk" + v + "_rsa", Tool::Puttygen, with({"-t", "rsa", "-b", "2048"}), KeyType::Rsa});
    cases.push_back({"ppk" + v + "_ecdsa256", Tool::Puttygen, with({"-t", "ecdsa", "-b", "256"}), KeyType::EcdsaP256});
    cases.push_back({"ppk" + v + "_ecdsa384", Tool::Puttygen, with({"-t", "ecdsa", "-b", "384"}), KeyType::EcdsaP384});
    cases.push_back({"ppk" + v + "_ecdsa521", Tool::Puttygen, with({"-t", "ecdsa", "-b", "521"}), KeyType::EcdsaP521});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyFileTest, ::testing::ValuesIn(key_file_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- encrypted files ----

struct EncryptedCase {
  std::string name;
  Tool tool;
  std::vector<std::string> args;
};

void PrintTo(const EncryptedCase& c, std::ostream* os) { *os << c.name; }

class EncryptedKeyTest : public ::testing::TestWithParam<EncryptedCase> {};

TEST_P(EncryptedKeyTest, FailsToLoadSayingSo) {
  const auto& c = GetParam();
  if (!have_tool(tool_path(c.tool))) GTEST_SKIP() << "tool missing";
  TempDir dir;
  std::string path = dir.file("key");
  std::vector<std::string> argv{tool_path(c.tool)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  if (c.tool == Tool::SshKeygen) {
    argv.insert(argv.end(), {"-q", "-N", "pass phrase", "-f", path});
  } else {
    write_file(dir.file("pass"), "pass phrase\n");
    argv.insert(argv.end(), {"-q", "--new-passphrase", dir.file("pass"), "-o", path});
  }
  auto r = run(argv, 60);
  ASSERT_EQ(r.status, 0) << r.err;
  auto key = PrivateKey::parse(read_file(path));
  ASSERT_FALSE(key.ok());
  EXPECT_NE(fmt::format("{:#}", key.error()).find("encrypted"), std::string::npos) << key.error().alternate();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EncryptedKeyTest,
    ::testing::Values(EncryptedCase{"openssh_ed25519", Tool::SshKeygen, {"-t", "ed25519"}},
                      EncryptedCase{"pem_rsa", Tool::SshKeygen, {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
                      EncryptedCase{"pem_ecdsa", Tool::SshKeygen, {"-t", "ecdsa", "-m", "PEM"}},
                      EncryptedCase{"pkcs8_ecdsa", Tool::SshKeygen, {"-t", "ecdsa", "-m", "PKCS8"}},
                      EncryptedCase{"ppk2", Tool::Puttygen, {"-t", "ed25519", "--ppk-param", "version=2"}},
                      EncryptedCase{"ppk3", Tool::Puttygen, {"-t", "ed25519", "--ppk-param", "version=3"}}),
    [](const auto& info) { return info.param.name; });

// ---- malformed files ----

// An Ed25519 key in OpenSSH form from a fixed seed, with a one-byte comment
// so that the private section ends in four padding bytes.
std::string base_openssh_text() {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 1);
  auto key = PrivateKey::from_ed25519_seed(seed);
  key->set_comment("c");
  return *key->to_openssh_text();
}

std::string b64(const std::string& raw) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < raw.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(raw[i])) << 16;
    if (i + 1 < raw.size()) v |= uint32_t(uint8_t(raw[i + 1])) << 8;
    if (i + 2 < raw.size()) v |= uint8_t(raw[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += i + 1 < raw.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? a[v & 63] : '=';
  }
  return out;
}

// The decoded container of base_openssh_text(), and the text made from a
// changed container.
std::string base_container() {
  std::string text = base_openssh_text();
  std::string body;
  size_t start = text.find('\n') + 1, end = text.find("-----END");
  for (char ch : text.substr(start, end - start)) {
    if (ch != '\n') body += ch;
  }
  std::string raw;
  static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : body) {
    if (ch == '=') break;
    acc = (acc << 6) | uint32_t(a.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw += char((acc >> bits) & 0xff);
    }
  }
  return raw;
}

std::string armour(const std::string& container) {
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  std::string enc = b64(container);
  for (size_t i = 0; i < enc.size(); i += 70) text += enc.substr(i, 70) + "\n";
  return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

void put_u32(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}

// Offsets in the base container: magic (15), "none" (8), "none" (8), empty
// KDF options (4), key count (4), public blob (4 + 51), private section
// length (4), then check values, type, keys, comment, padding.
constexpr size_t kCountAt = 15 + 8 + 8 + 4;
constexpr size_t kPubLenAt = kCountAt + 4;
constexpr size_t kPubAt = kPubLenAt + 4;
constexpr size_t kPrivLenAt = kPubAt + 51;
constexpr size_t kCheck2At = kPrivLenAt + 4 + 4;
// In the private section after the check values: string "ssh-ed25519"
// (15), string public (36), string private (68): the copy of the public key
// is its last 32 bytes.
constexpr size_t kPrivPubCopyAt = kCheck2At + 4 + 15 + 36 + 4 + 32;

struct MalformedCase {
  std::string name;
  std::function<std::string()> make;
  std::string expect;  // a part of the error text
};

std::string ppk_fixture(int version) {
  return read_file(std::string(KEYS_TEST_DATA_DIR) + "/ed25519-v" + std::to_string(version) + ".ppk");
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// SEC1 EC key text whose public point belongs to another key. The SEC1
// form of a P-256 key ends in its 65-byte uncompressed point.
std::string sec1_with_foreign_point() {
  auto der = [](EVP_PKEY* k) {
    unsigned char* out = nullptr;
    int n = i2d_PrivateKey(k, &out);
    std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    EVP_PKEY_free(k);
    return bytes;
  };
  std::string mine = der(EVP_EC_gen("P-256"));
  std::string other = der(EVP_EC_gen("P-256"));
  mine.replace(mine.size() - 65, 65, other.substr(other.size() - 65));
  std::string text = "-----BEGIN EC PRIVATE KEY-----\n";
  std::string enc = b64(mine);
  for (size_t i = 0; i < enc.size(); i += 64) text += enc.substr(i, 64) + "\n";
  return text + "-----END EC PRIVATE KEY-----\n";
}

// An RSA key in OpenSSH form whose private exponent is off by two: its
// factors still multiply to its modulus, but it cannot sign.
std::string openssh_rsa_with_wrong_private_exponent() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  auto part = [key](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    wire::Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  };
  wire::Bytes n = part(OSSL_PKEY_PARAM_RSA_N), e = part(OSSL_PKEY_PARAM_RSA_E), d = part(OSSL_PKEY_PARAM_RSA_D),
              p = part(OSSL_PKEY_PARAM_RSA_FACTOR1), q = part(OSSL_PKEY_PARAM_RSA_FACTOR2),
              iqmp = part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  EVP_PKEY_free(key);
  d.back() ^= 2;
  wire::Writer pub;
  pub.string("ssh-rsa").mpint_unsigned(e).mpint_unsigned(n);
  wire::Writer priv;
  priv.u32(7).u32(7).string("ssh-rsa").mpint_unsigned(n).mpint_unsigned(e).mpint_unsigned(d);
  priv.mpint_unsigned(iqmp).mpint_unsigned(p).mpint_unsigned(q).string("c");
  for (uint8_t i = 1; priv.size() % 8 != 0; ++i) priv.u8(i);
  wire::Writer all;
  all.raw(std::string_view("openssh-key-v1\0", 15)).string("none").string("none").string("").u32(1);
  all.string(pub.bytes()).string(priv.bytes());
  const wire::Bytes& bytes = all.bytes();
  return armour(std::string(bytes.begin(), bytes.end()));
}

std::vector<MalformedCase> malformed_cases() {
  auto container = [](std::function<void(std::string&)> change) {
    return [change] {
      std::string c = base_container();
      change(c);
      return armour(c);
    };
  };
  return {
      {"empty", [] { return std::string(); }, "not a private key file"},
      {"garbage", [] { return std::string("\x01\x02 hello\xff"); }, "not a private key file"},
      {"truncated_text", [] { auto t = base_openssh_text(); return t.substr(0, t.size() / 2); }, "truncated"},
      {"truncated_container", container([](std::string& c) { c.resize(120); }), "truncated"},
      {"bad_base64", [] { auto t = base_openssh_text(); t[60] = '*'; return t; }, "Base64"},
      {"wrong_checkint", container([](std::string& c) { c[kCheck2At] ^= 1; }), "check values differ"},
      {"bad_padding", container([](std::string& c) { c.back() = 9; }), "bad padding"},
      {"extra_block", container([](std::string& c) {
         c += std::string("\x05\x06\x07\x08\x09\x0a\x0b\x0c", 8);
         put_u32(c, kPrivLenAt, uint32_t(c.size() - kPrivLenAt - 4));
       }), "bad padding"},
      {"not_whole_blocks", container([](std::string& c) {
         c.pop_back();
         put_u32(c, kPrivLenAt, uint32_t(c.size() - kPrivLenAt - 4));
       }), "blocks"},
      {"oversized_public_length", container([](std::string& c) { put_u32(c, kPubLenAt, 0xfffffff0); }), "truncated"},
      {"oversized_private_length", container([](std::string& c) { put_u32(c, kPrivLenAt, 0x7fffffff); }),
       "truncated"},
      {"two_keys", container([](std::string& c) { put_u32(c, kCountAt, 2); }), "exactly one"},
      {"public_mismatch", container([](std::string& c) { c[kPubAt + 30] ^= 1; }), "does not match"},
      {"private_parts_mismatch", container([](std::string& c) { c[kPrivPubCopyAt] ^= 1; }), "do not match"},
      {"wrong_magic", container([](std::string& c) { c[3] = 'X'; }), "openssh-key-v1"},
      {"rsa_wrong_private_exponent", [] { return openssh_rsa_with_wrong_private_exponent(); },
       "do not belong together"},
      {"ppk_bad_mac", [] { auto t = ppk_fixture(3); auto at = t.find("Private-MAC: ") + 13; t[at] = t[at] == '0' ? '1' : '0'; return t; },
       "MAC does not match"},
      {"ppk2_changed_comment", [] { return replace(ppk_fixture(2), "Comment: ", "Comment: x"); }, "MAC does not match"},
      {"ppk_truncated", [] { auto t = ppk_fixture(3); return t.substr(0, t.find("Private-Lines")); }, "truncated"},
      {"ppk_huge_line_count", [] { return replace(ppk_fixture(3), "Public-Lines: 2", "Public-Lines: 4294967295"); },
       "line count"},
      {"ppk_unknown_version", [] { return replace(ppk_fixture(3), "File-3", "File-9"); }, "version"},
      {"pem_garbage_body", [] { return std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
       "could not be decoded"},
      {"pem_foreign_public_point", [] { return sec1_with_foreign_point(); }, "do not belong together"},
      {"pem_no_end", [] { return std::string("-----BEGIN EC PRIVATE KEY-----\nAAAA\n"); }, "truncated"},
      {"pem_other_type", [] { return std::string("-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n"); },
       "unsupported PEM type"},
  };
}

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedKeyTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedKeyTest, FailsWithAClearError) {
  auto key = PrivateKey::parse(GetParam().make());
  ASSERT_FALSE(key.ok());
  std::string text = fmt::format("{:#}", key.error());
  EXPECT_NE(text.find(GetParam().expect), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Keys, MalformedKeyTest, ::testing::ValuesIn(malformed_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(KeysKeyFile, UnchangedBaseIsValid) {
  // The malformed cases above start from a container that loads as is.
  EXPECT_TRUE(PrivateKey::parse(armour(base_container())).ok());
  for (int v : {2, 3}) {
    auto key = PrivateKey::parse(ppk_fixture(v));
    ASSERT_TRUE(key.ok()) << fmt::format("{:#}", key.error());
    EXPECT_EQ(key->public_key().type(), KeyType::Ed25519);
  }
}

TEST(KeysKeyFile, GeneratedKeysDiffer) {
  auto a = PrivateKey::generate_ed25519();
  auto b = PrivateKey::generate_ed25519();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a->public_key() == b->public_key());
  EXPECT_EQ(a->comment(), "");
}

}  // namespace

namespace {

// Every cut of a valid container, PuTTY file and public blob fails; single
// changed bytes anywhere never crash (the sanitizers watch) and, in the
// OpenSSH private section, never load a different key unnoticed.
TEST(KeysKeyFile, EveryCutFailsAndNoChangedByteCrashes) {
  std::string container = base_container();
  for (size_t n = 0; n < container.size(); ++n) {
    EXPECT_FALSE(PrivateKey::parse(armour(container.substr(0, n))).ok()) << "cut at " << n;
  }
  auto base = PrivateKey::parse(armour(container));
  ASSERT_TRUE(base.ok());
  for (size_t at = 0; at < container.size(); ++at) {
    for (uint8_t bit : {0x01, 0x80}) {
      std::string changed = container;
      changed[at] = char(changed[at] ^ bit);
      auto key = PrivateKey::parse(armour(changed));
      // A change can only go unnoticed in the comment.
      if (key.ok()) {
        EXPECT_TRUE(key->public_key() == base->public_key()) << "byte " << at;
        EXPECT_NE(key->comment(), base->comment()) << "byte " << at;
      }
    }
  }
  for (int v : {2, 3}) {
    std::string ppk = ppk_fixture(v);
    for (size_t n = 0; n + 1 < ppk.size(); ++n) {
      EXPECT_FALSE(PrivateKey::parse(ppk.substr(0, n)).ok()) << "ppk v" << v << " cut at " << n;
    }
    for (size_t at = 0; at < ppk.size(); ++at) {
      std::string changed = ppk;
      changed[at] = char(changed[at] ^ 0x01);
      (void)PrivateKey::parse(changed);
    }
  }
  const wire::Bytes& blob = base->public_key().blob();
  for (size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(PublicKey::from_blob(wire::ByteView(blob).first(n)).ok()) << "cut at " << n;
  }
}

}  // namespace
