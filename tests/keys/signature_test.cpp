// Signatures: interoperation with ssh-keygen's SSHSIG signing and checking,
// security-key signature layouts, refused and malformed signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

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

// Absolute path, used both to run the tool and, through have_tool, to skip tests when it is
// absent.
const std::string kSshKeygen = "/usr/bin/ssh-keygen";

std::string b64_encode(wire::ByteView data) {
  // Base64 takes 4 characters for each 3-byte group, rounded up, plus one byte for the NUL that
  // EVP_EncodeBlock writes; resize drops the NUL. Example: 5 input bytes give 4*((5+2)/3) = 8
  // characters in a 9-byte buffer.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

wire::Bytes b64_decode(const std::string& text) {
  std::string clean;
  for (char c : text) {
    // Armoured text is wrapped into lines, and EVP_DecodeBlock does not accept line ends, so they
    // are stripped first.
    if (c != '\n' && c != '\r') clean += c;
  }
  // EVP_DecodeBlock decodes whole 4-character groups. It counts '=' padding as zero bytes, so the
  // trailing '=' characters are subtracted below. Example: 8 characters ending in one '=' decode
  // to 6 bytes, which are resized to 5.
  wire::Bytes out(clean.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  // Malformed base64 yields an empty vector.
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < 2 && clean.size() > pad && clean[clean.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// OpenSSH's SSHSIG signature container (PROTOCOL.sshsig).
struct SshSig {
  // The signer's public key in SSH blob form: the algorithm name, then the key fields.
  wire::Bytes public_key;
  // Namespace; it is also passed to ssh-keygen as -n, so the two must agree.
  std::string ns;
  std::string hash_alg;
  // Signature blob: the algorithm name string, then the raw signature string.
  wire::Bytes signature;
};

// Builds the bytes a signer actually signs: the magic, namespace, an empty reserved string, the
// hash name and the message digest. Unlike the armoured form, it has no version or public key. The
// digest is always SHA-512 whatever hash_alg says, so callers here set hash_alg to "sha512".
wire::Bytes sshsig_signed_data(const SshSig& s, const std::string& message) {
  unsigned char h[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(message.data()), message.size(), h);
  wire::Writer w;
  w.raw(std::string_view("SSHSIG")).string(s.ns).string("").string(s.hash_alg).string(wire::ByteView(h, sizeof h));
  return std::move(w).take();
}

std::string sshsig_armour(const SshSig& s) {
  wire::Writer w;
  // Armoured layout: magic, version 1, public key, namespace, empty reserved string, hash name and
  // signature, in the order sshsig_parse reads them back.
  w.raw(std::string_view("SSHSIG")).u32(1).string(s.public_key).string(s.ns).string("").string(s.hash_alg).string(s.signature);
  std::string b64 = b64_encode(w.bytes());
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  // Wraps at 70 columns; for example, 150 base64 characters become lines of 70, 70 and 10.
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

SshSig sshsig_parse(const std::string& armoured) {
  std::string begin = "-----BEGIN SSH SIGNATURE-----\n";
  // The body lies between the BEGIN line, including its newline, and the END marker.
  auto start = armoured.find(begin) + begin.size();
  auto end = armoured.find("-----END SSH SIGNATURE-----");
  wire::Bytes raw = b64_decode(armoured.substr(start, end - start));
  wire::Reader r(raw);
  SshSig s;
  auto magic = r.raw(6);
  auto version = r.u32();
  auto pk = r.string();
  auto ns = r.text();
  auto reserved = r.string();
  auto hash = r.text();
  auto sig = r.string();
  // The magic and version are checked only for being present, not for their values.
  EXPECT_TRUE(magic && version && pk && ns && reserved && hash && sig);
  // When the signature field is missing, an empty SshSig is returned after the expectation has
  // already failed.
  if (!sig) return s;
  s.public_key.assign(pk->begin(), pk->end());
  s.ns = std::string(*ns);
  s.hash_alg = std::string(*hash);
  s.signature.assign(sig->begin(), sig->end());
  return s;
}

// Checks an SSHSIG file with ssh-keygen; true when it verifies.
bool ssh_keygen_verifies(TempDir& dir, const PublicKey& key, const SshSig& sig, const std::string& message) {
  // Each call rewrites the same three files, so repeated calls in one directory replace the
  // earlier inputs. The allowed-signers line names the principal signer@test, which must match -I
  // below.
  write_file(dir.file("allowed"), "signer@test " + key.openssh_text() + "\n");
  write_file(dir.file("msg"), message);
  write_file(dir.file("msg.sig"), sshsig_armour(sig));
  // The message reaches ssh-keygen on standard input, the third argument of run, with a 30-second
  // limit; only exit status 0 counts as verified.
  auto r = run({kSshKeygen, "-Y", "verify", "-f", dir.file("allowed"), "-I", "signer@test", "-n", sig.ns, "-s",
                dir.file("msg.sig")},
               30, dir.file("msg"));
  return r.status == 0;
}

struct SigCase {
  std::string name;
  // Appended to the ssh-keygen command line to pick the key type and size.
  std::vector<std::string> keygen_args;
};
// Lets gtest print only the case name in failure messages.
void PrintTo(const SigCase& c, std::ostream* os) { *os << c.name; }

class SshSigTest : public ::testing::TestWithParam<SigCase> {};

// Checks both directions: ssh-keygen signs and the library verifies, then the library signs and
// ssh-keygen verifies.
TEST_P(SshSigTest, InteroperatesWithSshKeygen) {
  if (!have_tool(kSshKeygen)) GTEST_SKIP() << "ssh-keygen missing";
  TempDir dir;
  // -N "" writes the key without a passphrase, so PrivateKey::parse reads it directly.
  std::vector<std::string> argv{kSshKeygen, "-q", "-N", "", "-f", dir.file("key")};
  argv.insert(argv.end(), GetParam().keygen_args.begin(), GetParam().keygen_args.end());
  ASSERT_EQ(run(argv, 60).status, 0);
  auto key = PrivateKey::parse(read_file(dir.file("key")));
  ASSERT_TRUE(key.ok()) << fmt::format("{:#}", key.error());
  const std::string message = "a message\nover two lines\n";

  // ssh-keygen signs, we verify.
  write_file(dir.file("theirs"), message);
  // ssh-keygen writes the signature next to the input, as theirs.sig.
  auto r = run({kSshKeygen, "-Y", "sign", "-f", dir.file("key"), "-n", "file", dir.file("theirs")});
  ASSERT_EQ(r.status, 0) << r.err;
  SshSig theirs = sshsig_parse(read_file(dir.file("theirs.sig")));
  auto signer = PublicKey::from_blob(theirs.public_key);
  ASSERT_TRUE(signer.ok());
  // The key embedded in ssh-keygen's signature must be the generated key's public half.
  EXPECT_TRUE(*signer == key->public_key());
  auto good = signer->verify(sshsig_signed_data(theirs, message), theirs.signature);
  EXPECT_TRUE(good.ok()) << fmt::format("{:#}", good.error());
  // Appending one byte to the message changes the SHA-512 digest, so verification must fail.
  EXPECT_FALSE(signer->verify(sshsig_signed_data(theirs, message + "x"), theirs.signature).ok());

  // We sign with each algorithm the key offers, ssh-keygen verifies.
  for (const auto& alg : key->signature_algorithms()) {
    // "sha512" matches the SHA-512 digest that sshsig_signed_data computes.
    SshSig ours{key->public_key().blob(), "file", "sha512", {}};
    auto sig = key->sign(alg, sshsig_signed_data(ours, message));
    ASSERT_TRUE(sig.ok()) << fmt::format("{:#}", sig.error());
    ours.signature = *sig;
    EXPECT_TRUE(ssh_keygen_verifies(dir, key->public_key(), ours, message)) << alg;
    EXPECT_FALSE(ssh_keygen_verifies(dir, key->public_key(), ours, message + "x")) << alg;
  }
}

// The name lambda makes test names such as Keys/SshSigTest.InteroperatesWithSshKeygen/rsa.
INSTANTIATE_TEST_SUITE_P(Keys, SshSigTest,
                         ::testing::Values(SigCase{"ed25519", {"-t", "ed25519"}},
                                           SigCase{"rsa", {"-t", "rsa", "-b", "2048"}},
                                           SigCase{"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
                                           SigCase{"ecdsa384", {"-t", "ecdsa", "-b", "384"}},
                                           SigCase{"ecdsa521", {"-t", "ecdsa", "-b", "521"}}),
                         [](const auto& info) { return info.param.name; });

// A key OpenSSL made, through its PEM (PKCS#8) text; takes `raw`.
PrivateKey from_openssl(EVP_PKEY* raw) {
  // Writes the key as unencrypted PKCS#8 PEM into a memory BIO, then parses that text. The
  // function frees raw, so callers must not use it afterwards.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, raw, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(raw);
  return std::move(PrivateKey::parse(text).value());
}

// ---- security keys ----

// A security-key signature made by hand with an ordinary key over the
// layout an authenticator signs: SHA-256(application) || flags || counter
// || SHA-256(message).
struct SkFixture {
  // The ordinary key that really signs the authenticator layout.
  PrivateKey inner;
  // The security-key public key: inner's key fields plus the application; verification goes
  // through this key.
  PublicKey sk_key;
  std::string application = "ssh:";

  // Ed25519 fixtures use a fixed seed, so they are the same on every run; ECDSA fixtures use a
  // fresh P-256 key.
  static SkFixture make(KeyType type) {
    PrivateKey inner = [&] {
      if (type == KeyType::SkEd25519) {
        std::array<uint8_t, 32> seed{};
        seed[0] = 42;
        return std::move(PrivateKey::from_ed25519_seed(seed).value());
      }
      return from_openssl(EVP_EC_gen("P-256"));
    }();
    // The sk blob: the inner key's fields, then the application.
    wire::Reader r(inner.public_key().blob());
    // Skips the inner key's algorithm name, so r.rest() holds only the key fields, which are given
    // the security-key algorithm name and followed by the application "ssh:".
    r.text();
    wire::Writer w;
    w.string(tovira::keys::algorithm_name(type)).raw(r.rest()).string(std::string_view("ssh:"));
    auto sk = PublicKey::from_blob(w.bytes());
    EXPECT_TRUE(sk.ok());
    // A failed parse gives an empty PublicKey, which the tests reject through sk_key.empty().
    return SkFixture{std::move(inner), sk.ok() ? *sk : PublicKey(), "ssh:"};
  }

  // The signed data is 32 + 1 + 4 + 32 = 69 bytes: the application hash, flags, counter and
  // message hash. app_for_signing may differ from the application in sk_key, which is how
  // mismatched-application cases are built.
  wire::Bytes sign(const std::string& message, uint8_t flags, uint32_t counter,
                   const std::string& app_for_signing) const {
    wire::Writer data;
    unsigned char h[32];
    SHA256(reinterpret_cast<const unsigned char*>(app_for_signing.data()), app_for_signing.size(), h);
    data.raw(wire::ByteView(h, 32)).u8(flags).u32(counter);
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), h);
    data.raw(wire::ByteView(h, 32));
    // Signs with the inner key's first algorithm.
    auto inner_sig = inner.sign(inner.signature_algorithms().front(), data.bytes());
    wire::Reader r(*inner_sig);
    // Drops the inner algorithm name and keeps only the inner raw signature string.
    r.text();
    auto raw_sig = r.string();
    wire::Writer w;
    // Flags and counter follow the raw signature, so the counter's low byte is the blob's last
    // byte and the flags byte lies 5 bytes before the end.
    w.string(sk_key.algorithm()).string(*raw_sig).u8(flags).u32(counter);
    return std::move(w).take();
  }
};

struct SkCase {
  std::string name;
  KeyType type;
  // Flags byte, signed and also sent in the blob.
  uint8_t flags;
  uint32_t counter;
  std::string signed_app;  // application hashed into the signed data
  bool tamper_message;
  // Expected verdict from sk_key.verify.
  bool verifies;
};
void PrintTo(const SkCase& c, std::ostream* os) { *os << c.name; }

class SkSignatureTest : public ::testing::TestWithParam<SkCase> {};

TEST_P(SkSignatureTest, VerifiesTheAuthenticatorLayout) {
  const auto& c = GetParam();
  SkFixture f = SkFixture::make(c.type);
  ASSERT_FALSE(f.sk_key.empty());
  const std::string message = "session data";
  wire::Bytes sig = f.sign(message, c.flags, c.counter, c.signed_app);
  // A tampered case verifies against message + "!" while the signature covers message.
  auto checked = f.sk_key.verify(wire::as_bytes(c.tamper_message ? message + "!" : message), sig);
  EXPECT_EQ(checked.ok(), c.verifies) << (checked.ok() ? "" : fmt::format("{:#}", checked.error()));

  // ssh-keygen agrees on the signatures that verify.
  if (c.verifies && !c.tamper_message && have_tool(kSshKeygen)) {
    TempDir dir;
    SshSig s{f.sk_key.blob(), "file", "sha512", {}};
    wire::Bytes signed_data = sshsig_signed_data(s, message);
    // The authenticator layout is signed over the SSHSIG signed data, passed as text, rather than
    // over the message itself.
    s.signature = f.sign(std::string(signed_data.begin(), signed_data.end()), c.flags, c.counter, c.signed_app);
    EXPECT_TRUE(f.sk_key.verify(signed_data, s.signature).ok());
    EXPECT_TRUE(ssh_keygen_verifies(dir, f.sk_key, s, message));
  }
}

// Cases with flag bit 0x01 set (0x01, 0x05) verify; those with it clear (0x00, 0x04) must not.
// Counter 0xffffffff checks the largest counter. A wrong application or an altered message must
// also fail.
INSTANTIATE_TEST_SUITE_P(
    Keys, SkSignatureTest,
    ::testing::Values(SkCase{"ed25519", KeyType::SkEd25519, 0x01, 7, "ssh:", false, true},
                      SkCase{"ed25519_verified_flag", KeyType::SkEd25519, 0x05, 0xffffffff, "ssh:", false, true},
                      SkCase{"ed25519_no_user_presence", KeyType::SkEd25519, 0x00, 7, "ssh:", false, false},
                      SkCase{"ed25519_other_application", KeyType::SkEd25519, 0x01, 7, "ssh:x", false, false},
                      SkCase{"ed25519_other_message", KeyType::SkEd25519, 0x01, 7, "ssh:", true, false},
                      SkCase{"ecdsa", KeyType::SkEcdsaP256, 0x01, 1, "ssh:", false, true},
                      SkCase{"ecdsa_no_user_presence", KeyType::SkEcdsaP256, 0x04, 1, "ssh:", false, false},
                      SkCase{"ecdsa_other_application", KeyType::SkEcdsaP256, 0x01, 1, "web", false, false},
                      SkCase{"ecdsa_other_message", KeyType::SkEcdsaP256, 0x01, 1, "ssh:", true, false}),
    [](const auto& info) { return info.param.name; });

// Changes the counter and the flags after signing. Each is part of the signed data, so either
// change must break verification.
TEST(KeysSkSignature, CounterAndFlagsAreCovered) {
  SkFixture f = SkFixture::make(KeyType::SkEd25519);
  wire::Bytes sig = f.sign("m", 0x01, 7, "ssh:");
  auto bumped = sig;
  // Counter 7 becomes 6.
  bumped.back() ^= 1;  // the counter's last byte
  EXPECT_FALSE(f.sk_key.verify(wire::as_bytes("m"), bumped).ok());
  bumped = sig;
  // Flags 0x01 become 0x05, a value that verifies when signed. This failure shows that flags are
  // covered by the signature, not just checked for bit 0x01.
  bumped[bumped.size() - 5] |= 0x04;  // the flags byte
  EXPECT_FALSE(f.sk_key.verify(wire::as_bytes("m"), bumped).ok());
}

// ---- refused and malformed signatures ----

struct KeySet {
  // Shared keys for the tests below.
  PrivateKey ed25519, rsa, ecdsa;
};

const KeySet& key_set() {
  // Built once, on the first call. The heap object is never deleted, so references stay valid
  // until program exit. The RSA and ECDSA keys are new on each run.
  static const KeySet* keys = [] {
    std::array<uint8_t, 32> seed{};
    return new KeySet{std::move(PrivateKey::from_ed25519_seed(seed).value()), from_openssl(EVP_RSA_gen(2048)),
                      from_openssl(EVP_EC_gen("P-256"))};
  }();
  return *keys;
}

// Signing with "ssh-rsa" must be refused. A real SHA-1 PKCS#1 signature by the same key, made with
// OpenSSL, must fail verification with an error that mentions SHA-1.
TEST(KeysSignature, RsaSha1IsRefused) {
  // A genuine SHA-1 PKCS#1 signature by the key, named "ssh-rsa".
  const auto& key = key_set().rsa;
  auto rsa256 = key.sign("rsa-sha2-256", wire::as_bytes("m"));
  ASSERT_TRUE(rsa256.ok());
  EXPECT_TRUE(key.public_key().verify(wire::as_bytes("m"), *rsa256).ok());
  EXPECT_FALSE(key.sign("ssh-rsa", wire::as_bytes("m")).ok());

  auto text = key.to_openssh_text();
  ASSERT_TRUE(text.ok());
  // OpenSSL's view of the same key, to make the SHA-1 signature.
  TempDir dir;
  write_file(dir.file("k"), *text);
  // -p with empty old and new passphrases and -m PEM rewrites the key file in place in PEM form,
  // which OpenSSL can read.
  ASSERT_EQ(run({kSshKeygen, "-p", "-q", "-N", "", "-P", "", "-m", "PEM", "-f", dir.file("k")}).status, 0);
  std::string pem = read_file(dir.file("k"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pkey, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // len starts as the buffer's capacity; EVP_DigestSign replaces it with the signature's length.
  size_t len = 512;
  unsigned char sig[512];
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, pkey), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>("m"), 1), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  wire::Writer w;
  w.string("ssh-rsa").string(wire::ByteView(sig, len));
  auto checked = key.public_key().verify(wire::as_bytes("m"), w.bytes());
  ASSERT_FALSE(checked.ok());
  // The error text, formatted with "{:#}", must name SHA-1, which tells a policy refusal apart
  // from a plain bad signature.
  EXPECT_NE(fmt::format("{:#}", checked.error()).find("SHA-1"), std::string::npos);
}

struct BadSigCase {
  std::string name;
  // A getter rather than a key, so key_set() builds its keys when a test runs, not when cases are
  // instantiated.
  std::function<const PrivateKey&()> key;
  // Turns a good signature blob into a bad one.
  std::function<wire::Bytes(const wire::Bytes& good)> change;
};
void PrintTo(const BadSigCase& c, std::ostream* os) { *os << c.name; }

// Writes the algorithm string and the inner string, then appends extra unframed.
wire::Bytes rebuild(const std::string& alg, wire::ByteView inner, wire::ByteView extra = {}) {
  wire::Writer w;
  w.string(alg).string(inner).raw(extra);
  return std::move(w).take();
}
// Returns the second string of a signature blob, the raw signature, skipping the algorithm name;
// it expects a well-formed blob.
wire::Bytes inner_of(const wire::Bytes& blob) {
  wire::Reader r(blob);
  r.text();
  auto s = r.string();
  return wire::Bytes(s->begin(), s->end());
}
// Frames r and s as consecutive strings; callers pass mpint bytes.
wire::Bytes ecdsa_inner(wire::ByteView r_val, wire::ByteView s_val) {
  wire::Writer w;
  w.string(r_val).string(s_val);
  return std::move(w).take();
}

class BadSignatureTest : public ::testing::TestWithParam<BadSigCase> {};

// The unmodified signature must verify first, so the final rejection comes only from the change.
TEST_P(BadSignatureTest, DoesNotVerify) {
  const PrivateKey& key = GetParam().key();
  auto good = key.sign(key.signature_algorithms().front(), wire::as_bytes("data"));
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(key.public_key().verify(wire::as_bytes("data"), *good).ok());
  EXPECT_FALSE(key.public_key().verify(wire::as_bytes("data"), GetParam().change(*good)).ok());
}

// These accessors serve as BadSigCase::key.
const PrivateKey& ed() { return key_set().ed25519; }
const PrivateKey& rsa() { return key_set().rsa; }
const PrivateKey& ec() { return key_set().ecdsa; }

INSTANTIATE_TEST_SUITE_P(
    Keys, BadSignatureTest,
    ::testing::Values(
        BadSigCase{"empty", ed, [](const wire::Bytes&) { return wire::Bytes{}; }},
        BadSigCase{"truncated", ed, [](const wire::Bytes& g) { return wire::Bytes(g.begin(), g.end() - 1); }},
        BadSigCase{"trailing_byte", ed, [](const wire::Bytes& g) { auto b = g; b.push_back(0); return b; }},
        BadSigCase{"ed25519_short", ed, [](const wire::Bytes& g) { auto i = inner_of(g); i.pop_back(); return rebuild("ssh-ed25519", i); }},
        BadSigCase{"ed25519_flipped_bit", ed, [](const wire::Bytes& g) { auto b = g; b[b.size() - 10] ^= 0x10; return b; }},
        BadSigCase{"other_key_algorithm", ed, [](const wire::Bytes& g) { return rebuild("ecdsa-sha2-nistp256", inner_of(g)); }},
        BadSigCase{"oversized_length", ed, [](const wire::Bytes& g) { auto b = g; b[15] = 0x7f; return b; }},
        BadSigCase{"rsa_other_hash", rsa, [](const wire::Bytes& g) { return rebuild("rsa-sha2-256", inner_of(g)); }},
        BadSigCase{"rsa_longer_than_modulus", rsa, [](const wire::Bytes& g) { auto i = inner_of(g); i.insert(i.begin(), 0); return rebuild("rsa-sha2-512", i); }},
        BadSigCase{"rsa_empty", rsa, [](const wire::Bytes&) { return rebuild("rsa-sha2-512", {}); }},
        BadSigCase{"ecdsa_zero_s", ec, [](const wire::Bytes&) {
          uint8_t one[1] = {1};
          // r is 1 and s is an empty string, which as an mpint is zero.
          return rebuild("ecdsa-sha2-nistp256", ecdsa_inner(one, {}));
        }},
        BadSigCase{"ecdsa_negative_r", ec, [](const wire::Bytes& g) {
          // Reads past r to reach s, which is kept unchanged.
          auto i = inner_of(g);
          wire::Reader r(i);
          r.mpint();
          auto sv = r.mpint();
          // An mpint whose first byte has its top bit set reads as negative.
          uint8_t neg[2] = {0x80, 1};
          return rebuild("ecdsa-sha2-nistp256", ecdsa_inner(neg, *sv));
        }},
        BadSigCase{"ecdsa_swapped", ec, [](const wire::Bytes& g) {
          auto i = inner_of(g);
          wire::Reader r(i);
          auto rv = r.mpint();
          auto sv = r.mpint();
          // Swaps r and s; both are still well-formed mpints.
          return rebuild("ecdsa-sha2-nistp256", ecdsa_inner(*sv, *rv));
        }},
        BadSigCase{"ecdsa_inner_trailing", ec, [](const wire::Bytes& g) { auto i = inner_of(g); i.push_back(0); return rebuild("ecdsa-sha2-nistp256", i); }}),
    [](const auto& info) { return info.param.name; });

TEST(KeysSignature, EmptyKeyVerifiesNothing) {
  auto good = ed().sign("ssh-ed25519", wire::as_bytes("data"));
  // A default-constructed PublicKey must reject a signature that is valid for the key that made
  // it.
  EXPECT_FALSE(PublicKey().verify(wire::as_bytes("data"), *good).ok());
}

}  // namespace
