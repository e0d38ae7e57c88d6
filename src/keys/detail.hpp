// Internal to the key library: the parsed forms behind PublicKey and
// PrivateKey, OpenSSL handle types, and helpers shared by its source files.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "keys/keys.hpp"

namespace tovira::keys::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Big numbers; private values use BN_secure_new and are cleared when freed.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct PublicKeyData {
  KeyType type = KeyType::Ed25519;
  wire::Bytes blob;
  Pkey pkey;                // the public key for verification
  std::string application;  // security-key types only
};

struct PrivateKeyData {
  Pkey pkey;  // holds the private key

  // Makes a PrivateKey from an OpenSSL key of a supported type; the public
  // half is derived and checked.
  static Result<PrivateKey> make(Pkey pkey, std::string comment);
};

// Standard Base64 with padding.
std::string base64_encode(wire::ByteView data);
// Decodes standard Base64 with padding; white space between characters is
// skipped when skip_space is set. nullopt on any other deviation.
std::optional<wire::Bytes> base64_decode(std::string_view text, bool skip_space);

// The first two fields of an OpenSSH one-line key or certificate text
// ("algorithm base64 [comment]"): fields are separated by spaces, tabs and
// line ends, and leading ones are skipped. Either may come back empty.
struct OpensshLineFields {
  std::string_view algorithm, base64;
};
OpensshLineFields split_openssh_line(std::string_view line);

// A text from outside, shortened and with unprintable bytes escaped, for
// error messages.
std::string printable(std::string_view text);

// The magnitude of a canonical non-negative mpint (RFC 4251): no sign bit,
// no needless leading zero byte. nullopt when it is not.
std::optional<wire::ByteView> mpint_magnitude(wire::ByteView mpint);

// Reads the type-specific public fields that follow the algorithm name in a
// public-key blob (and in a certificate, after the nonce). Only checks that
// they are present; PublicKey::from_blob checks their content.
Status skip_public_fields(KeyType type, wire::Reader& r);

// The OpenSSL error queue's latest reason, for error texts; clears the queue.
std::string openssl_reason();
// "what: " followed by openssl_reason().
Error crypto_error(std::string_view what);

// The security-key types (their signatures carry flags and a counter).
inline bool is_sk(KeyType t) { return t == KeyType::SkEd25519 || t == KeyType::SkEcdsaP256; }
// The curve name in an ECDSA key blob ("nistp256", ...); "nistp256" for the
// other types.
inline std::string_view curve_id(KeyType t) {
  switch (t) {
    case KeyType::EcdsaP384: return "nistp384";
    case KeyType::EcdsaP521: return "nistp521";
    default: return "nistp256";
  }
}

// Public keys from the fields of a key blob, checked: an RSA exponent and
// modulus (canonical mpints, odd, the modulus within the allowed sizes), an
// uncompressed EC point on the type's curve.
Result<Pkey> rsa_public_pkey(wire::ByteView e_mpint, wire::ByteView n_mpint);
Result<Pkey> ec_public_pkey(KeyType type, wire::ByteView point);

// Parsers of the private key file formats.
Result<PrivateKey> parse_openssh_private(std::string_view text);
Result<PrivateKey> parse_pem_private(std::string_view text);
Result<PrivateKey> parse_putty_private(std::string_view text);

// Key construction from raw components.
Result<Pkey> ed25519_private_from_seed(wire::ByteView seed);
Result<Pkey> rsa_private_from_parts(wire::ByteView n, wire::ByteView e, wire::ByteView d, wire::ByteView p,
                                    wire::ByteView q, wire::ByteView iqmp);
Result<Pkey> ecdsa_private_from_parts(KeyType type, wire::ByteView point, wire::ByteView d);

}  // namespace tovira::keys::detail
