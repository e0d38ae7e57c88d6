// Private key files: the OpenSSH container (read and write), PEM forms
// through OpenSSL (PKCS#8, PKCS#1 RSA, SEC1 EC), and PuTTY .ppk v2/v3.
// Only unencrypted files are read.

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>

#include "keys/detail.hpp"
#include "keys/keys.hpp"

namespace tovira::keys {

using detail::Pkey;
using wire::ByteView;
using wire::Bytes;

namespace {

constexpr std::string_view kOpensshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};
constexpr size_t kOpensshBlock = 8;  // the block size of cipher "none"
// Buffers that hold secrets are sized once up front so that growing them
// never leaves a copy behind in freed memory.
constexpr size_t kSecretBufferSize = 64 * 1024;

// Wipes a byte buffer when it goes out of scope.
struct ZeroOnExit {
  Bytes& b;
  ~ZeroOnExit() { wire::secure_zero(b); }
};
struct ZeroTextOnExit {
  std::string& s;
  ~ZeroTextOnExit() { wire::secure_zero(s); }
};

Error encrypted_error() { return Error("the key is encrypted; keys with a pass phrase are not supported"); }

// Not every part of a key file is tied to the others by reading it: the PEM
// forms carry the public half (or its parts) beside the private one, and an
// RSA key's private exponent is not checked against its factors. A test
// signature shows that the key signs as its public key says, so a key that
// reads is one that works, and the key text and fingerprint shown are the
// signing key's.
bool signs_as_its_public_key(const PrivateKey& key) {
  static constexpr std::string_view kProbe = "key pair check";
  auto algorithms = key.signature_algorithms();
  if (algorithms.empty()) return false;
  auto sig = key.sign(algorithms.front(), wire::as_bytes(kProbe));
  return sig.ok() && key.public_key().verify(wire::as_bytes(kProbe), *sig).ok();
}

// The Base64 body between a PEM-style begin and end line.
Result<Bytes> armoured_body(std::string_view text, std::string_view begin, std::string_view end) {
  if (!text.starts_with(begin)) return Error("missing begin line");
  size_t stop = text.find(end, begin.size());
  if (stop == std::string_view::npos) return Error("missing end line (file truncated?)");
  auto body = detail::base64_decode(text.substr(begin.size(), stop - begin.size()), true);
  if (!body) return Error("invalid Base64 in the key body");
  return std::move(*body);
}

Result<PrivateKey> openssh_private(ByteView data) {
  wire::Reader r(data);
  auto magic = r.raw(kOpensshMagic.size());
  if (!magic || wire::as_text(*magic) != kOpensshMagic) return Error("not an openssh-key-v1 container");
  auto cipher = r.text();
  auto kdf = r.text();
  auto kdf_options = r.string();
  auto count = r.u32();
  if (!cipher || !kdf || !kdf_options || !count) return Error("truncated key container");
  if (*cipher != "none" || *kdf != "none") return encrypted_error();
  if (!kdf_options->empty()) return Error("KDF options given for KDF \"none\"");
  if (*count != 1) return Error(fmt::format("the file holds {} keys; exactly one is supported", *count));
  auto pub_blob = r.string();
  auto priv = r.string();
  if (!pub_blob || !priv) return Error("truncated key container");
  if (!r.empty()) return Error("trailing bytes after the key container");
  if (priv->size() % kOpensshBlock != 0) return Error("private section is not a whole number of blocks");

  wire::Reader p(*priv);
  auto check1 = p.u32();
  auto check2 = p.u32();
  if (!check1 || !check2) return Error("truncated private section");
  if (*check1 != *check2) return Error("check values differ (corrupt file or wrong pass phrase)");
  auto alg = p.text();
  if (!alg) return Error("truncated private section");
  auto type = key_type_from_algorithm(*alg);
  if (!type) return Error(fmt::format("unsupported private key type \"{}\"", detail::printable(*alg)));

  Result<Pkey> pkey = Error("unsupported private key type");
  switch (*type) {
    case KeyType::Ed25519: {
      auto pk = p.string();
      auto sk = p.string();
      if (!pk || !sk) return Error("truncated private section");
      if (pk->size() != 32 || sk->size() != 64) return Error("Ed25519 key parts have the wrong length");
      if (std::memcmp(sk->data() + 32, pk->data(), 32) != 0) return Error("Ed25519 key parts do not match");
      pkey = detail::ed25519_private_from_seed(sk->subspan(0, 32));
      break;
    }
    case KeyType::Rsa: {
      auto n = p.mpint(), e = p.mpint(), d = p.mpint(), iqmp = p.mpint(), pp = p.mpint(), q = p.mpint();
      if (!n || !e || !d || !iqmp || !pp || !q) return Error("truncated private section");
      pkey = detail::rsa_private_from_parts(*n, *e, *d, *pp, *q, *iqmp);
      break;
    }
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521: {
      auto curve = p.text();
      auto point = p.string();
      auto d = p.mpint();
      if (!curve || !point || !d) return Error("truncated private section");
      if (*curve != alg->substr(alg->rfind('-') + 1)) return Error("curve does not match the key type");
      pkey = detail::ecdsa_private_from_parts(*type, *point, *d);
      break;
    }
    case KeyType::SkEd25519:
    case KeyType::SkEcdsaP256:
      return Error("security-key private keys need their hardware and are not supported");
  }
  if (!pkey.ok()) return std::move(pkey).error();
  auto comment = p.text();
  if (!comment) return Error("truncated private section");
  // Padding: the bytes 1, 2, 3, ... up to the block boundary.
  ByteView pad = p.rest();
  if (pad.size() >= kOpensshBlock) return Error("bad padding (extra data in the private section)");
  for (size_t i = 0; i < pad.size(); ++i) {
    if (pad[i] != i + 1) return Error("bad padding");
  }
  TV_TRY(PrivateKey key, detail::PrivateKeyData::make(std::move(pkey).value(), std::string(*comment)));
  if (key.public_key().algorithm() != *alg) return Error("private key type does not match its name");
  if (key.public_key().blob() != Bytes(pub_blob->begin(), pub_blob->end())) {
    return Error("public key does not match the private key");
  }
  if (!signs_as_its_public_key(key)) return Error("the public and private parts do not belong together");
  return key;
}

// ---- PuTTY ----

// Splits off one line (LF or CRLF ended; the last may lack its end).
std::optional<std::string_view> next_line(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "Name: value" with the given name.
Result<std::string_view> header(std::string_view& text, std::string_view name) {
  auto line = next_line(text);
  if (!line) return Error(fmt::format("missing \"{}\" line (file truncated?)", name));
  if (!line->starts_with(name) || line->substr(name.size(), 2) != ": ") {
    return Error(fmt::format("expected a \"{}\" line", name));
  }
  return line->substr(name.size() + 2);
}

// A "...-Lines: n" header and the n Base64 lines after it.
Result<Bytes> putty_lines(std::string_view& text, std::string_view name, std::string& scratch) {
  TV_TRY(std::string_view count_text, header(text, name));
  unsigned count = 0;
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // Real files have a few dozen lines at most; a huge count is malformed.
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count > 1024) {
    return Error(fmt::format("bad line count in \"{}\"", name));
  }
  scratch.clear();
  for (unsigned i = 0; i < count; ++i) {
    auto line = next_line(text);
    if (!line) return Error(fmt::format("fewer lines than \"{}\" says (file truncated?)", name));
    if (scratch.size() + line->size() > scratch.capacity()) return Error("key file lines too long");
    scratch += *line;
  }
  auto bytes = detail::base64_decode(scratch, false);
  wire::secure_zero(scratch);
  if (!bytes) return Error(fmt::format("invalid Base64 in the \"{}\" block", name));
  return std::move(*bytes);
}

Result<PrivateKey> putty_private(std::string_view text) {
  auto first = next_line(text);
  int version = 0;
  std::string_view alg;
  if (first && first->starts_with("PuTTY-User-Key-File-2: ")) {
    version = 2;
  } else if (first && first->starts_with("PuTTY-User-Key-File-3: ")) {
    version = 3;
  } else {
    return Error("unsupported PuTTY key file version");
  }
  alg = first->substr(std::string_view("PuTTY-User-Key-File-2: ").size());
  TV_TRY(std::string_view encryption, header(text, "Encryption"));
  if (encryption != "none") return encrypted_error();
  TV_TRY(std::string_view comment, header(text, "Comment"));
  std::string scratch;
  scratch.reserve(kSecretBufferSize);
  ZeroTextOnExit wipe_scratch{scratch};
  TV_TRY(Bytes pub_blob, putty_lines(text, "Public-Lines", scratch));
  TV_TRY(Bytes priv_blob, putty_lines(text, "Private-Lines", scratch));
  ZeroOnExit wipe_priv{priv_blob};
  TV_TRY(std::string_view mac_hex, header(text, "Private-MAC"));

  // The MAC covers the algorithm, encryption, comment and both blobs, each
  // as an SSH string.
  Bytes mac_input;
  mac_input.reserve(kSecretBufferSize + priv_blob.size());
  ZeroOnExit wipe_mac_input{mac_input};
  wire::Writer w(std::move(mac_input));
  w.string(alg).string(encryption).string(comment).string(pub_blob).string(priv_blob);
  mac_input = std::move(w).take();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  bool mac_ok;
  if (version == 2) {
    // Keyed by SHA-1 of this fixed text followed by the (empty) pass phrase.
    static constexpr std::string_view kMacKeyText = "putty-private-key-file-mac-key";
    unsigned char key[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(kMacKeyText.data()), kMacKeyText.size(), key);
    mac_ok = HMAC(EVP_sha1(), key, sizeof key, mac_input.data(), mac_input.size(), mac, &mac_len) != nullptr;
  } else {
    // Unencrypted version 3 files use an empty MAC key.
    static const unsigned char kNoKey[1] = {0};
    mac_ok = HMAC(EVP_sha256(), kNoKey, 0, mac_input.data(), mac_input.size(), mac, &mac_len) != nullptr;
  }
  if (!mac_ok) return Error("computing the key file MAC failed");
  Bytes given;
  if (mac_hex.size() != 2 * mac_len) return Error("key file MAC has the wrong length");
  for (size_t i = 0; i < mac_hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(mac_hex.data() + i, mac_hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != mac_hex.data() + i + 2) return Error("key file MAC is not hexadecimal");
    given.push_back(uint8_t(v));
  }
  if (CRYPTO_memcmp(given.data(), mac, mac_len) != 0) return Error("key file MAC does not match (corrupt file)");

  TV_TRY_CTX(PublicKey pub, PublicKey::from_blob(pub_blob), "public key in the key file");
  if (pub.algorithm() != alg) return Error("key file header and public key name different algorithms");
  wire::Reader p(priv_blob);
  wire::Reader pubr(pub_blob);
  pubr.text();
  Result<Pkey> pkey = Error("unsupported private key type");
  switch (pub.type()) {
    case KeyType::Ed25519: {
      auto seed = p.string();
      if (!seed) return Error("truncated private key");
      pkey = detail::ed25519_private_from_seed(*seed);
      break;
    }
    case KeyType::Rsa: {
      auto e = pubr.mpint(), n = pubr.mpint();
      auto d = p.mpint(), pp = p.mpint(), q = p.mpint(), iqmp = p.mpint();
      if (!d || !pp || !q || !iqmp || !e || !n) return Error("truncated private key");
      pkey = detail::rsa_private_from_parts(*n, *e, *d, *pp, *q, *iqmp);
      break;
    }
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521: {
      pubr.text();
      auto point = pubr.string();
      auto d = p.mpint();
      if (!d || !point) return Error("truncated private key");
      pkey = detail::ecdsa_private_from_parts(pub.type(), *point, *d);
      break;
    }
    default:
      return Error("security-key private keys need their hardware and are not supported");
  }
  if (!pkey.ok()) return std::move(pkey).error();
  TV_TRY(PrivateKey key, detail::PrivateKeyData::make(std::move(pkey).value(), std::string(comment)));
  if (key.public_key() != pub) return Error("public key does not match the private key");
  if (!signs_as_its_public_key(key)) return Error("the public and private parts do not belong together");
  return key;
}

int no_pass_phrase(char*, int, int, void*) { return -1; }

}  // namespace

namespace detail {

Result<PrivateKey> parse_openssh_private(std::string_view text) {
  TV_TRY(Bytes data, armoured_body(text, kOpensshBegin, kOpensshEnd));
  ZeroOnExit wipe{data};
  return openssh_private(data).context("OpenSSH private key");
}

Result<PrivateKey> parse_putty_private(std::string_view text) {
  return putty_private(text).context("PuTTY private key");
}

Result<PrivateKey> parse_pem_private(std::string_view text) {
  size_t label_end = text.find("-----", 11);
  if (label_end == std::string_view::npos) return Error("malformed PEM begin line");
  std::string_view label = text.substr(11, label_end - 11);
  if (label == "ENCRYPTED PRIVATE KEY") return encrypted_error();
  if (label != "PRIVATE KEY" && label != "RSA PRIVATE KEY" && label != "EC PRIVATE KEY") {
    return Error(fmt::format("unsupported PEM type \"{}\"", printable(label)));
  }
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return encrypted_error();
  std::string end_line = fmt::format("-----END {}-----", label);
  if (text.find(end_line) == std::string_view::npos) return Error("missing PEM end line (file truncated?)");
  if (text.size() > INT32_MAX) return Error("key text too long");
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return Error("cannot read the key text");
  // The pass-phrase callback refuses, so OpenSSL never prompts.
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!pkey) return Error(fmt::format("PEM private key could not be decoded: {}", openssl_reason()));
  ERR_clear_error();
  TV_TRY_CTX(PrivateKey key, PrivateKeyData::make(std::move(pkey), {}), "PEM private key");
  if (!signs_as_its_public_key(key)) return Error("PEM private key: the public and private parts do not belong together");
  return key;
}

}  // namespace detail

// ---- writing ----

namespace {

Result<Bytes> secret_bn_param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    return Error(fmt::format("reading key part {}: {}", name, detail::openssl_reason()));
  }
  detail::Bn bn(raw);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// Appends the private fields of the key (after the type name).
Status write_private_fields(const PrivateKey& key, EVP_PKEY* pkey, wire::Writer& w) {
  const PublicKey& pub = key.public_key();
  switch (pub.type()) {
    case KeyType::Ed25519: {
      uint8_t buf[64];
      size_t len = 32;
      if (EVP_PKEY_get_raw_private_key(pkey, buf, &len) != 1 || len != 32) {
        return Error(fmt::format("reading the Ed25519 private key: {}", detail::openssl_reason()));
      }
      auto raw = *pub.ed25519_raw();
      std::memcpy(buf + 32, raw.data(), 32);
      w.string(ByteView(raw)).string(ByteView(buf, 64));
      wire::secure_zero(buf, sizeof buf);
      return ok_status();
    }
    case KeyType::Rsa: {
      const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1,
                             OSSL_PKEY_PARAM_RSA_FACTOR2};
      for (const char* name : names) {
        TV_TRY(Bytes part, secret_bn_param(pkey, name));
        w.mpint_unsigned(part);
        wire::secure_zero(part);
      }
      return ok_status();
    }
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521: {
      // The public fields (curve and point) as in the public blob.
      wire::Reader r(pub.blob());
      r.text();
      w.raw(r.rest());
      TV_TRY(Bytes d, secret_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
      w.mpint_unsigned(d);
      wire::secure_zero(d);
      return ok_status();
    }
    default:
      return Error("security-key private keys cannot be written");
  }
}

}  // namespace

Result<std::string> PrivateKey::to_openssh_text() const {
  if (!data_) return Error("no private key");
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return Error(fmt::format("random generator failed: {}", detail::openssl_reason()));
  }
  Bytes priv_buf;
  priv_buf.reserve(kSecretBufferSize);
  ZeroOnExit wipe_priv{priv_buf};
  wire::Writer priv(std::move(priv_buf));
  priv.u32(check).u32(check).string(public_.algorithm());
  Status fields = write_private_fields(*this, data_->pkey.get(), priv);
  if (!fields.ok()) {
    priv_buf = std::move(priv).take();  // wiped on return
    return std::move(fields).error();
  }
  priv.string(comment_);
  for (uint8_t i = 1; priv.size() % kOpensshBlock != 0; ++i) priv.u8(i);
  priv_buf = std::move(priv).take();

  Bytes all_buf;
  all_buf.reserve(kSecretBufferSize + priv_buf.size());
  ZeroOnExit wipe_all{all_buf};
  wire::Writer all(std::move(all_buf));
  all.raw(kOpensshMagic).string("none").string("none").string("").u32(1).string(public_.blob()).string(priv_buf);
  all_buf = std::move(all).take();

  std::string b64 = detail::base64_encode(all_buf);
  ZeroTextOnExit wipe_b64{b64};
  std::string out;
  out.reserve(b64.size() + b64.size() / 70 + kOpensshBegin.size() + kOpensshEnd.size() + 8);
  out += kOpensshBegin;
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out += '\n';
  }
  out += kOpensshEnd;
  out += '\n';
  return out;
}

}  // namespace tovira::keys
