// Signatures: checking an SSH signature blob with a public key (Ed25519,
// RSA with SHA-2, ECDSA, and the security-key layouts with their user-presence
// flag) and making one with a private key.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "keys/detail.hpp"
#include "keys/keys.hpp"

namespace tovira::keys {

using detail::crypto_error;
using detail::is_sk;
using wire::ByteView;
using wire::Bytes;

namespace {

// These deleters free digest contexts and ECDSA signature objects on every return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

// The hash follows the curve size: SHA-384 for P-384, SHA-512 for P-521, and SHA-256 for every
// other type.
const EVP_MD* ecdsa_digest(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return EVP_sha384();
    case KeyType::EcdsaP521: return EVP_sha512();
    default: return EVP_sha256();
  }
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
  // A bad signature leaves entries on OpenSSL's error queue. Clearing them keeps a later
  // crypto_error from reporting this stale reason.
  ERR_clear_error();
  if (rc != 1) return Error("signature does not verify");
  return ok_status();
}

// Signs in one shot, which the Ed25519 path needs. The first EVP_DigestSign call learns the
// maximum length, and the final resize trims it, because a DER ECDSA signature is often shorter
// than that maximum.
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
  // The SSH blob must hold exactly two mpints with nothing after them.
  if (!rv || !sv || !r.empty()) return Error("ECDSA signature is malformed");
  auto rm = detail::mpint_magnitude(*rv), sm = detail::mpint_magnitude(*sv);
  // r and s must be canonical and nonzero, and at most 66 bytes each, the P-521 coordinate size
  // and the largest here.
  if (!rm || !sm || rm->empty() || sm->empty() || rm->size() > 66 || sm->size() > 66) {
    return Error("ECDSA signature is malformed");
  }
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* rb = BN_bin2bn(rm->data(), static_cast<int>(rm->size()), nullptr);
  BIGNUM* sb = BN_bin2bn(sm->data(), static_cast<int>(sm->size()), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure they are
  // freed here; BN_free accepts null.
  if (!sig || !rb || !sb || ECDSA_SIG_set0(sig.get(), rb, sb) != 1) {
    BN_free(rb);
    BN_free(sb);
    return crypto_error("ECDSA signature could not be converted");
  }
  // The first i2d call only measures. The second writes and advances p, and its length must match
  // the first.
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
  // r and s stay owned by sig. Their minimal magnitudes are written as SSH mpints.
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
  // The layout is 32 + 1 + 4 + 32 = 69 bytes: the application hash at 0, flags at 32, the
  // big-endian counter at 33 and the message hash at 37.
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

bool PublicKey::accepts_signature_algorithm(std::string_view sig_alg) const {
  // An empty key fits no algorithm. RSA keys fit only the two SHA-2 names and never their own
  // "ssh-rsa".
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
      // For each type, the blob must end exactly where that layout ends.
      if (!r.empty()) return Error("signature has trailing bytes");
      if (sig->size() != 64) return Error("Ed25519 signature is not 64 bytes");
      return evp_verify(pkey, nullptr, data, *sig);
    case KeyType::Rsa: {
      if (!r.empty()) return Error("signature has trailing bytes");
      // For RSA this size is the modulus length, e.g. 256 bytes for 2048 bits. A 255-byte
      // signature gets one zero byte in front, while an empty or longer one is refused.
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
      // Security-key blobs carry a flags byte and a counter after the signature string.
      auto flags = r.u8();
      auto counter = r.u32();
      if (!flags || !counter) return Error("signature is truncated");
      if (!r.empty()) return Error("signature has trailing bytes");
      if (!(*flags & kSkUserPresent)) return Error("security key signature lacks user presence");
      // What is checked is not the message itself but the 69 bytes built from the key's
      // application string, the flags, the counter and the message.
      Bytes signed_data = sk_signed_data(data_->application, *flags, *counter, data);
      if (data_->type == KeyType::SkEd25519) {
        if (sig->size() != 64) return Error("Ed25519 signature is not 64 bytes");
        return evp_verify(pkey, nullptr, signed_data, *sig);
      }
      TV_TRY(Bytes der, ecdsa_ssh_to_der(*sig));
      return evp_verify(pkey, EVP_sha256(), signed_data, der);
    }
  }
  // This is reached only for a key type that none of the cases above covers.
  return Error("unsupported key type");
}

std::vector<std::string> PrivateKey::signature_algorithms() const {
  // An empty key can make no signatures. RSA lists SHA-512 before SHA-256, and other types list
  // only their own algorithm.
  if (public_.empty()) return {};
  if (public_.type() == KeyType::Rsa) return {"rsa-sha2-512", "rsa-sha2-256"};
  return {std::string(public_.algorithm())};
}

Result<Bytes> PrivateKey::sign(std::string_view alg, ByteView data) const {
  // Refuses empty keys, security-key types and any algorithm the public key would not accept, such
  // as "ssh-rsa" for an RSA key.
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
    // Only ECDSA types reach this case, since security-key types were refused above. OpenSSL's DER
    // output is converted to the SSH pair of mpints.
    default: {
      TV_TRY(Bytes der, evp_sign(pkey, ecdsa_digest(public_.type()), data));
      TV_TRY(sig, ecdsa_der_to_ssh(der));
      break;
    }
  }
  wire::Writer w;
  // The signature is wrapped as string algorithm, then string signature, the same layout verify
  // reads.
  w.string(alg).string(sig);
  return std::move(w).take();
}

}  // namespace tovira::keys
