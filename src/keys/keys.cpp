// Key types and public keys: the algorithm names of the key types, public-key
// blobs and their checks, OpenSSH public-key text and fingerprints; the
// PrivateKey object's making and the dispatch of key files to their readers.
// Signatures are in signature.cpp, the building of OpenSSL keys from SSH key
// parts in openssl_key.cpp, Base64 and the other text pieces in text.cpp.
#include "keys/keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "keys/detail.hpp"

namespace tovira::keys {

using detail::crypto_error;
using detail::curve_id;
using detail::ec_public_pkey;
using detail::is_sk;
using detail::Pkey;
using detail::rsa_public_pkey;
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

bool PublicKey::operator==(const PublicKey& o) const { return blob() == o.blob(); }

// ---- PrivateKey ----

PrivateKey::PrivateKey(std::unique_ptr<detail::PrivateKeyData> d, PublicKey pub, std::string comment)
    : data_(std::move(d)), public_(std::move(pub)), comment_(std::move(comment)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
// The OpenSSL key clears its private parts when freed.
PrivateKey::~PrivateKey() = default;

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

}  // namespace tovira::keys
