#include "keys/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "keys/detail.hpp"

namespace tovira::keys {

using detail::Bn;
using detail::Pkey;
using wire::ByteView;
using wire::Bytes;

namespace {

struct TypeInfo {
  KeyType type;
  std::string_view algorithm;
  std::string_view certificate;
};

constexpr TypeInfo kTypes[] = {
    {KeyType::Ed25519, "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com"},
    {KeyType::Rsa, "ssh-rsa", "ssh-rsa-cert-v01@openssh.com"},
    {KeyType::EcdsaP256, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
    {KeyType::EcdsaP384, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
    {KeyType::EcdsaP521, "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
    {KeyType::SkEd25519, "sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com"},
    {KeyType::SkEcdsaP256, "sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"},
};

// RSA moduli outside these bounds are refused: smaller ones are weak (as in
// OpenSSH), larger ones only cost time.
constexpr int kRsaMinBits = 1024;
constexpr int kRsaMaxBits = 16384;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

bool is_sk(KeyType t) { return t == KeyType::SkEd25519 || t == KeyType::SkEcdsaP256; }

std::string_view curve_id(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return "nistp384";
    case KeyType::EcdsaP521: return "nistp521";
    default: return "nistp256";
  }
}
const char* openssl_group(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return "P-384";
    case KeyType::EcdsaP521: return "P-521";
    default: return "P-256";
  }
}
size_t field_bytes(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return 48;
    case KeyType::EcdsaP521: return 66;
    default: return 32;
  }
}
const EVP_MD* ecdsa_digest(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return EVP_sha384();
    case KeyType::EcdsaP521: return EVP_sha512();
    default: return EVP_sha256();
  }
}

Error crypto_error(std::string_view what) {
  return Error(fmt::format("{}: {}", what, detail::openssl_reason()));
}

Result<Pkey> pkey_from_params(const char* name, int selection, OSSL_PARAM_BLD* bld) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    return crypto_error("building the key failed");
  }
  return Pkey(raw);
}

Bn bn_from(ByteView magnitude, bool secret) {
  Bn bn(secret ? BN_secure_new() : BN_new());
  if (bn && !BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), bn.get())) bn.reset();
  return bn;
}

// A BIGNUM parameter of a key as big-endian magnitude bytes.
Result<Bytes> bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return crypto_error(fmt::format("reading key part {}", name));
  Bn bn(raw);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

Result<Bytes> ec_public_point(const EVP_PKEY* pkey) {
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1) {
    return crypto_error("reading the EC public point");
  }
  Bytes out(len);
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1) {
    return crypto_error("reading the EC public point");
  }
  out.resize(len);
  return out;
}

Result<Pkey> ec_public_pkey(KeyType type, ByteView point) {
  if (point.size() != 1 + 2 * field_bytes(type) || point[0] != 0x04) {
    return Error(fmt::format("EC public point for {} has the wrong form", curve_id(type)));
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, openssl_group(type), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return crypto_error("building the EC key failed");
  }
  TV_TRY(Pkey pkey, pkey_from_params("EC", EVP_PKEY_PUBLIC_KEY, bld.get()));
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return crypto_error("EC public point is not valid");
  return pkey;
}

Result<Pkey> rsa_public_pkey(ByteView e_mpint, ByteView n_mpint) {
  auto e = detail::mpint_magnitude(e_mpint);
  auto n = detail::mpint_magnitude(n_mpint);
  if (!e || !n) return Error("RSA key has a malformed number");
  if (e->empty() || !((*e)[e->size() - 1] & 1) || e->size() > 8 || (e->size() == 1 && (*e)[0] < 3)) {
    return Error("RSA public exponent is not valid");
  }
  Bn nb = bn_from(*n, false), eb = bn_from(*e, false);
  if (!nb || !eb) return crypto_error("building the RSA key failed");
  int bits = BN_num_bits(nb.get());
  if (bits < kRsaMinBits || bits > kRsaMaxBits) {
    return Error(fmt::format("RSA modulus of {} bits is outside {} to {} bits", bits, kRsaMinBits, kRsaMaxBits));
  }
  if (!BN_is_odd(nb.get())) return Error("RSA modulus is even");
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get())) {
    return crypto_error("building the RSA key failed");
  }
  return pkey_from_params("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Checks a signature made with `md` (nullptr for Ed25519). Returns success
// only when the library says the signature is good; every other outcome,
// an internal failure included, is an error.
Status evp_verify(EVP_PKEY* pkey, const EVP_MD* md, ByteView data, ByteView sig) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) != 1) {
    return crypto_error("signature check could not start");
  }
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size());
  ERR_clear_error();
  if (rc != 1) return Error("signature does not verify");
  return ok_status();
}

Result<Bytes> evp_sign(EVP_PKEY* pkey, const EVP_MD* md, ByteView data) {
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return crypto_error("signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return crypto_error("signing failed");
  sig.resize(len);
  return sig;
}

// An SSH ECDSA signature (mpint r, mpint s) as DER for OpenSSL.
Result<Bytes> ecdsa_ssh_to_der(ByteView ssh_sig) {
  wire::Reader r(ssh_sig);
  auto rv = r.mpint();
  auto sv = r.mpint();
  if (!rv || !sv || !r.empty()) return Error("ECDSA signature is malformed");
  auto rm = detail::mpint_magnitude(*rv), sm = detail::mpint_magnitude(*sv);
  if (!rm || !sm || rm->empty() || sm->empty() || rm->size() > 66 || sm->size() > 66) {
    return Error("ECDSA signature is malformed");
  }
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* rb = BN_bin2bn(rm->data(), static_cast<int>(rm->size()), nullptr);
  BIGNUM* sb = BN_bin2bn(sm->data(), static_cast<int>(sm->size()), nullptr);
  if (!sig || !rb || !sb || ECDSA_SIG_set0(sig.get(), rb, sb) != 1) {
    BN_free(rb);
    BN_free(sb);
    return crypto_error("ECDSA signature could not be converted");
  }
  int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) return crypto_error("ECDSA signature could not be converted");
  Bytes der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &p) != len) return crypto_error("ECDSA signature could not be converted");
  return der;
}

Result<Bytes> ecdsa_der_to_ssh(ByteView der) {
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return crypto_error("ECDSA signature could not be converted");
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  Bytes rb(static_cast<size_t>(BN_num_bytes(r))), sb(static_cast<size_t>(BN_num_bytes(s)));
  BN_bn2bin(r, rb.data());
  BN_bn2bin(s, sb.data());
  wire::Writer w;
  w.mpint_unsigned(rb).mpint_unsigned(sb);
  return std::move(w).take();
}

// The bytes a security key signs: SHA-256(application) || flags ||
// counter || SHA-256(message).
Bytes sk_signed_data(std::string_view application, uint8_t flags, uint32_t counter, ByteView data) {
  Bytes out(32 + 1 + 4 + 32);
  SHA256(reinterpret_cast<const unsigned char*>(application.data()), application.size(), out.data());
  out[32] = flags;
  wire::put_be32(out.data() + 33, counter);
  SHA256(data.data(), data.size(), out.data() + 37);
  return out;
}

// The user-presence bit of a security-key signature. Signatures without it
// are refused, as OpenSSH does unless told otherwise.
constexpr uint8_t kSkUserPresent = 0x01;

}  // namespace

// ---- names ----

std::string_view algorithm_name(KeyType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.algorithm;
  }
  return {};
}

std::optional<KeyType> key_type_from_algorithm(std::string_view algorithm) {
  for (const auto& t : kTypes) {
    if (t.algorithm == algorithm) return t.type;
  }
  return std::nullopt;
}

bool is_certificate_algorithm(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256-cert-v01@openssh.com" || algorithm == "rsa-sha2-512-cert-v01@openssh.com") return true;
  for (const auto& t : kTypes) {
    if (t.certificate == algorithm) return true;
  }
  return false;
}

namespace detail {

std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  std::string out;
  if (code) {
    const char* reason = ERR_reason_error_string(code);
    out = reason ? reason : fmt::format("error {:#x}", code);
  } else {
    out = "crypto library failure";
  }
  ERR_clear_error();
  return out;
}

OpensshLineFields split_openssh_line(std::string_view line) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto next_field = [&](std::string_view& rest) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
  };
  OpensshLineFields fields;
  fields.algorithm = next_field(line);
  fields.base64 = next_field(line);
  return fields;
}

std::string printable(std::string_view text) {
  std::string out;
  size_t n = std::min<size_t>(text.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > n) out += "...";
  return out;
}

std::optional<ByteView> mpint_magnitude(ByteView m) {
  if (m.empty()) return m;
  if (m[0] & 0x80) return std::nullopt;  // negative
  if (m[0] == 0) {
    if (m.size() == 1 || !(m[1] & 0x80)) return std::nullopt;  // needless leading zero
    return m.subspan(1);
  }
  return m;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = data.size() - i) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, bool skip_space) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (skip_space && is_space(c)) continue;
    chars += c;
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = chars[i + j];
      if (c == '=') {
        // Padding only in the last two places of the last group.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      int v = b64_value(c);
      if (v < 0 || pad) return std::nullopt;
      acc = (acc << 6) | uint32_t(v);
    }
    out.push_back(uint8_t(acc >> 16));
    if (pad < 2) out.push_back(uint8_t(acc >> 8));
    if (pad < 1) out.push_back(uint8_t(acc));
  }
  wire::secure_zero(chars);
  return out;
}

Status skip_public_fields(KeyType type, wire::Reader& r) {
  bool ok = true;
  switch (type) {
    case KeyType::Ed25519: ok = r.string().has_value(); break;
    case KeyType::SkEd25519: ok = r.string() && r.string(); break;
    case KeyType::Rsa: ok = r.mpint() && r.mpint(); break;
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521: ok = r.string() && r.string(); break;
    case KeyType::SkEcdsaP256: ok = r.string() && r.string() && r.string(); break;
  }
  if (!ok) return Error("public key is truncated");
  return ok_status();
}

}  // namespace detail

// ---- PublicKey ----

namespace {
const Bytes kEmptyBlob;
}

PublicKey::PublicKey() = default;

Result<PublicKey> PublicKey::from_blob(ByteView blob) {
  wire::Reader r(blob);
  auto alg = r.text();
  if (!alg) return Error("public key is truncated");
  auto type = key_type_from_algorithm(*alg);
  if (!type) {
    if (is_certificate_algorithm(*alg)) return Error(fmt::format("\"{}\" is a certificate, not a plain public key", *alg));
    return Error(fmt::format("unsupported public key algorithm \"{}\"", detail::printable(*alg)));
  }
  auto d = std::make_shared<detail::PublicKeyData>();
  d->type = *type;
  switch (*type) {
    case KeyType::Ed25519:
    case KeyType::SkEd25519: {
      auto pk = r.string();
      if (!pk) return Error("public key is truncated");
      if (pk->size() != 32) return Error("Ed25519 public key is not 32 bytes");
      d->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk->data(), pk->size()));
      if (!d->pkey) return crypto_error("building the Ed25519 key failed");
      break;
    }
    case KeyType::Rsa: {
      auto e = r.mpint();
      auto n = r.mpint();
      if (!e || !n) return Error("public key is truncated");
      TV_TRY(d->pkey, rsa_public_pkey(*e, *n));
      break;
    }
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521:
    case KeyType::SkEcdsaP256: {
      auto curve = r.text();
      auto point = r.string();
      if (!curve || !point) return Error("public key is truncated");
      if (*curve != curve_id(*type)) {
        return Error(fmt::format("curve \"{}\" does not match algorithm {}", detail::printable(*curve), *alg));
      }
      TV_TRY(d->pkey, ec_public_pkey(*type, *point));
      break;
    }
  }
  if (is_sk(*type)) {
    auto app = r.text();
    if (!app) return Error("public key is truncated");
    d->application = std::string(*app);
  }
  if (!r.empty()) return Error("public key has trailing bytes");
  d->blob.assign(blob.begin(), blob.end());
  return PublicKey(std::move(d));
}

Result<PublicKey> PublicKey::from_openssh_text(std::string_view line) {
  auto [alg, b64] = detail::split_openssh_line(line);
  if (alg.empty() || b64.empty()) return Error("public key text needs an algorithm and Base64 data");
  if (is_certificate_algorithm(alg)) return Error(fmt::format("\"{}\" is a certificate, not a plain public key", alg));
  if (!key_type_from_algorithm(alg)) {
    return Error(fmt::format("unsupported public key algorithm \"{}\"", detail::printable(alg)));
  }
  auto blob = detail::base64_decode(b64, false);
  if (!blob) return Error("public key text has invalid Base64");
  TV_TRY(PublicKey key, from_blob(*blob));
  if (key.algorithm() != alg) {
    return Error(fmt::format("public key text names {} but holds a {} key", alg, key.algorithm()));
  }
  return key;
}

PublicKey PublicKey::from_ed25519_raw(std::span<const uint8_t, 32> raw) {
  wire::Writer w;
  w.string("ssh-ed25519").string(ByteView(raw));
  auto key = from_blob(w.bytes());
  // Every 32-byte string is accepted as an Ed25519 public key; only an
  // allocation failure in the crypto library could end here.
  if (!key.ok()) return PublicKey();
  return std::move(key).value();
}

bool PublicKey::empty() const { return !data_; }
KeyType PublicKey::type() const { return data_ ? data_->type : KeyType::Ed25519; }
std::string_view PublicKey::algorithm() const { return data_ ? algorithm_name(data_->type) : std::string_view{}; }
const Bytes& PublicKey::blob() const { return data_ ? data_->blob : kEmptyBlob; }

std::string PublicKey::openssh_text(std::string_view comment) const {
  std::string out(algorithm());
  out += ' ';
  out += detail::base64_encode(blob());
  if (!comment.empty()) {
    out += ' ';
    out += comment;
  }
  return out;
}

std::string PublicKey::fingerprint_sha256() const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const Bytes& b = blob();
  SHA256(b.data(), b.size(), digest);
  std::string text = detail::base64_encode(ByteView(digest, sizeof digest));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::optional<std::array<uint8_t, 32>> PublicKey::ed25519_raw() const {
  if (!data_ || data_->type != KeyType::Ed25519) return std::nullopt;
  // The blob is string "ssh-ed25519" (4 + 11 bytes) then string key (4 + 32).
  std::array<uint8_t, 32> out;
  std::copy_n(data_->blob.begin() + 4 + 11 + 4, 32, out.begin());
  return out;
}

bool PublicKey::accepts_signature_algorithm(std::string_view sig_alg) const {
  if (!data_) return false;
  if (data_->type == KeyType::Rsa) return sig_alg == "rsa-sha2-256" || sig_alg == "rsa-sha2-512";
  return sig_alg == algorithm();
}

Status PublicKey::verify(ByteView data, ByteView signature_blob) const {
  if (!data_) return Error("no public key to verify with");
  wire::Reader r(signature_blob);
  auto alg = r.text();
  auto sig = r.string();
  if (!alg || !sig) return Error("signature is truncated");
  if (!accepts_signature_algorithm(*alg)) {
    if (*alg == "ssh-rsa") return Error("\"ssh-rsa\" signatures (SHA-1) are refused");
    return Error(fmt::format("signature algorithm \"{}\" does not fit a {} key", detail::printable(*alg), algorithm()));
  }
  EVP_PKEY* pkey = data_->pkey.get();
  switch (data_->type) {
    case KeyType::Ed25519:
      if (!r.empty()) return Error("signature has trailing bytes");
      if (sig->size() != 64) return Error("Ed25519 signature is not 64 bytes");
      return evp_verify(pkey, nullptr, data, *sig);
    case KeyType::Rsa: {
      if (!r.empty()) return Error("signature has trailing bytes");
      size_t mod_bytes = static_cast<size_t>(EVP_PKEY_get_size(pkey));
      if (sig->empty() || sig->size() > mod_bytes) return Error("RSA signature has the wrong length");
      // Some signers drop leading zero bytes; put them back as OpenSSH does.
      Bytes padded(mod_bytes - sig->size(), 0);
      padded.insert(padded.end(), sig->begin(), sig->end());
      const EVP_MD* md = *alg == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256();
      return evp_verify(pkey, md, data, padded);
    }
    case KeyType::EcdsaP256:
    case KeyType::EcdsaP384:
    case KeyType::EcdsaP521: {
      if (!r.empty()) return Error("signature has trailing bytes");
      TV_TRY(Bytes der, ecdsa_ssh_to_der(*sig));
      return evp_verify(pkey, ecdsa_digest(data_->type), data, der);
    }
    case KeyType::SkEd25519:
    case KeyType::SkEcdsaP256: {
      auto flags = r.u8();
      auto counter = r.u32();
      if (!flags || !counter) return Error("signature is truncated");
      if (!r.empty()) return Error("signature has trailing bytes");
      if (!(*flags & kSkUserPresent)) return Error("security key signature lacks user presence");
      Bytes signed_data = sk_signed_data(data_->application, *flags, *counter, data);
      if (data_->type == KeyType::SkEd25519) {
        if (sig->size() != 64) return Error("Ed25519 signature is not 64 bytes");
        return evp_verify(pkey, nullptr, signed_data, *sig);
      }
      TV_TRY(Bytes der, ecdsa_ssh_to_der(*sig));
      return evp_verify(pkey, EVP_sha256(), signed_data, der);
    }
  }
  return Error("unsupported key type");
}

bool PublicKey::operator==(const PublicKey& o) const { return blob() == o.blob(); }

// ---- PrivateKey ----

PrivateKey::PrivateKey(std::unique_ptr<detail::PrivateKeyData> d, PublicKey pub, std::string comment)
    : data_(std::move(d)), public_(std::move(pub)), comment_(std::move(comment)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
// The OpenSSL key clears its private parts when freed.
PrivateKey::~PrivateKey() = default;

namespace detail {

Result<Pkey> ed25519_private_from_seed(ByteView seed) {
  if (seed.size() != 32) return Error("Ed25519 private key is not 32 bytes");
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return crypto_error("building the Ed25519 key failed");
  return pkey;
}

Result<Pkey> rsa_private_from_parts(ByteView n_m, ByteView e_m, ByteView d_m, ByteView p_m, ByteView q_m,
                                    ByteView iqmp_m) {
  // Check the public half's limits first.
  TV_CHECK(rsa_public_pkey(e_m, n_m));
  auto n = mpint_magnitude(n_m), e = mpint_magnitude(e_m), d = mpint_magnitude(d_m), p = mpint_magnitude(p_m),
       q = mpint_magnitude(q_m), iqmp = mpint_magnitude(iqmp_m);
  if (!n || !e || !d || !p || !q || !iqmp) return Error("RSA key has a malformed number");
  Bn nb = bn_from(*n, false), eb = bn_from(*e, false), db = bn_from(*d, true), pb = bn_from(*p, true),
     qb = bn_from(*q, true), iqmpb = bn_from(*iqmp, true);
  Bn dp(BN_secure_new()), dq(BN_secure_new()), pm1(BN_secure_new()), qm1(BN_secure_new()), prod(BN_secure_new());
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_secure_new(), BN_CTX_free);
  if (!nb || !eb || !db || !pb || !qb || !iqmpb || !dp || !dq || !pm1 || !qm1 || !prod || !ctx) {
    return crypto_error("building the RSA key failed");
  }
  if (BN_is_zero(db.get()) || BN_is_zero(pb.get()) || BN_is_zero(qb.get()) || BN_is_zero(iqmpb.get()) ||
      BN_is_one(pb.get()) || BN_is_one(qb.get())) {
    return Error("RSA private key is not valid");
  }
  if (!BN_mul(prod.get(), pb.get(), qb.get(), ctx.get())) return crypto_error("building the RSA key failed");
  if (BN_cmp(prod.get(), nb.get()) != 0) return Error("RSA private key does not match its modulus");
  BN_set_flags(db.get(), BN_FLG_CONSTTIME);
  if (!BN_sub(pm1.get(), pb.get(), BN_value_one()) || !BN_sub(qm1.get(), qb.get(), BN_value_one()) ||
      !BN_mod(dp.get(), db.get(), pm1.get(), ctx.get()) || !BN_mod(dq.get(), db.get(), qm1.get(), ctx.get())) {
    return crypto_error("building the RSA key failed");
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, db.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, pb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, qb.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmpb.get())) {
    return crypto_error("building the RSA key failed");
  }
  return pkey_from_params("RSA", EVP_PKEY_KEYPAIR, bld.get());
}

Result<Pkey> ecdsa_private_from_parts(KeyType type, ByteView point, ByteView d_m) {
  auto d = mpint_magnitude(d_m);
  if (!d || d->empty() || d->size() > field_bytes(type)) return Error("EC private key has a malformed number");
  TV_CHECK(ec_public_pkey(type, point));
  Bn db = bn_from(*d, true);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!db || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, openssl_group(type), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, db.get())) {
    return crypto_error("building the EC key failed");
  }
  TV_TRY(Pkey pkey, pkey_from_params("EC", EVP_PKEY_KEYPAIR, bld.get()));
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    ERR_clear_error();
    return Error("EC private key does not match its public point");
  }
  return pkey;
}

Result<PrivateKey> PrivateKeyData::make(Pkey pkey, std::string comment) {
  wire::Writer w;
  if (EVP_PKEY_is_a(pkey.get(), "ED25519")) {
    uint8_t pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1 || len != 32) {
      return crypto_error("reading the Ed25519 public key");
    }
    w.string("ssh-ed25519").string(ByteView(pub, 32));
  } else if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
    TV_TRY(Bytes e, bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E));
    TV_TRY(Bytes n, bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N));
    w.string("ssh-rsa").mpint_unsigned(e).mpint_unsigned(n);
  } else if (EVP_PKEY_is_a(pkey.get(), "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
      return Error("EC key without a named curve is not supported");
    }
    int nid = OBJ_txt2nid(group);
    KeyType type;
    if (nid == NID_X9_62_prime256v1) {
      type = KeyType::EcdsaP256;
    } else if (nid == NID_secp384r1) {
      type = KeyType::EcdsaP384;
    } else if (nid == NID_secp521r1) {
      type = KeyType::EcdsaP521;
    } else {
      return Error(fmt::format("EC curve {} is not supported", detail::printable(group)));
    }
    // The point as uncompressed bytes, whatever form the file held.
    EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
    TV_TRY(Bytes point, ec_public_point(pkey.get()));
    w.string(algorithm_name(type)).string(curve_id(type)).string(point);
  } else {
    return Error(fmt::format("private key type {} is not supported",
                             detail::printable(EVP_PKEY_get0_type_name(pkey.get()) ? EVP_PKEY_get0_type_name(pkey.get())
                                                                                   : "unknown")));
  }
  TV_TRY(PublicKey pub, PublicKey::from_blob(w.bytes()));
  auto d = std::make_unique<PrivateKeyData>();
  d->pkey = std::move(pkey);
  return PrivateKey(std::move(d), std::move(pub), std::move(comment));
}

}  // namespace detail

Result<PrivateKey> PrivateKey::generate_ed25519() {
  std::array<uint8_t, 32> seed;
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return crypto_error("random generator failed");
  }
  auto key = from_ed25519_seed(seed);
  wire::secure_zero(seed.data(), seed.size());
  return key;
}

Result<PrivateKey> PrivateKey::from_ed25519_seed(std::span<const uint8_t, 32> seed) {
  TV_TRY(Pkey pkey, detail::ed25519_private_from_seed(seed));
  return detail::PrivateKeyData::make(std::move(pkey), {});
}

Result<PrivateKey> PrivateKey::parse(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' ||
                                 text[start] == '\n')) {
    ++start;
  }
  std::string_view body = text.substr(start);
  if (body.starts_with("PuTTY-User-Key-File-")) return detail::parse_putty_private(body);
  if (body.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) return detail::parse_openssh_private(body);
  if (body.starts_with("-----BEGIN ")) return detail::parse_pem_private(body);
  return Error("not a private key file of a supported format");
}

std::vector<std::string> PrivateKey::signature_algorithms() const {
  if (public_.empty()) return {};
  if (public_.type() == KeyType::Rsa) return {"rsa-sha2-512", "rsa-sha2-256"};
  return {std::string(public_.algorithm())};
}

Result<Bytes> PrivateKey::sign(std::string_view alg, ByteView data) const {
  if (!data_ || is_sk(public_.type()) || !public_.accepts_signature_algorithm(alg)) {
    return Error(fmt::format("this key cannot make \"{}\" signatures", detail::printable(alg)));
  }
  EVP_PKEY* pkey = data_->pkey.get();
  Bytes sig;
  switch (public_.type()) {
    case KeyType::Ed25519: {
      TV_TRY(sig, evp_sign(pkey, nullptr, data));
      break;
    }
    case KeyType::Rsa: {
      TV_TRY(sig, evp_sign(pkey, alg == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256(), data));
      break;
    }
    default: {
      TV_TRY(Bytes der, evp_sign(pkey, ecdsa_digest(public_.type()), data));
      TV_TRY(sig, ecdsa_der_to_ssh(der));
      break;
    }
  }
  wire::Writer w;
  w.string(alg).string(sig);
  return std::move(w).take();
}

}  // namespace tovira::keys
