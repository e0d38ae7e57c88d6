// SSH public and private keys: the key types the relay speaks, their wire
// blobs, OpenSSH public-key text and SHA256 fingerprints, signature making and
// checking, and reading/writing private key files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace tovira::keys {

enum class KeyType { Ed25519, Rsa, EcdsaP256, EcdsaP384, EcdsaP521, SkEd25519, SkEcdsaP256 };

// The SSH public-key algorithm name of a key type ("ssh-ed25519", "ssh-rsa", ...).
std::string_view algorithm_name(KeyType type);
// The key type of an SSH public-key algorithm name; nullopt for anything else
// (certificate algorithms included).
std::optional<KeyType> key_type_from_algorithm(std::string_view algorithm);
// True for the "*-cert-v01@openssh.com" names of the key types above
// (including "rsa-sha2-256-cert-v01@openssh.com" and "rsa-sha2-512-cert-v01@openssh.com").
bool is_certificate_algorithm(std::string_view algorithm);

namespace detail {
struct PublicKeyData;
struct PrivateKeyData;
}  // namespace detail

// A public key. Copyable and immutable; copies share the parsed key.
// A default-constructed key is empty: it has an empty blob and verifies nothing.
class PublicKey {
 public:
  PublicKey();

  // An SSH public-key blob (string algorithm, then the type's fields).
  static Result<PublicKey> from_blob(wire::ByteView blob);
  // One OpenSSH public-key line: "ssh-ed25519 AAAA... [comment]".
  static Result<PublicKey> from_openssh_text(std::string_view line);
  static PublicKey from_ed25519_raw(std::span<const uint8_t, 32> raw);

  bool empty() const;
  KeyType type() const;
  std::string_view algorithm() const;
  const wire::Bytes& blob() const;
  // "alg base64", followed by " " + comment when the comment is not empty.
  std::string openssh_text(std::string_view comment = {}) const;
  // "SHA256:" + unpadded standard Base64 of SHA-256(blob), as ssh-keygen -l.
  std::string fingerprint_sha256() const;
  std::optional<std::array<uint8_t, 32>> ed25519_raw() const;

  // Whether a signature algorithm name fits this key: the key's own
  // algorithm, or rsa-sha2-256 / rsa-sha2-512 for RSA keys ("ssh-rsa" with
  // SHA-1 is refused).
  bool accepts_signature_algorithm(std::string_view signature_algorithm) const;

  // Verifies an SSH signature blob (string sig-alg, string sig) over `data`.
  // The signature algorithm must fit the key. Security-key signatures must
  // carry the user-presence flag. Any failure, including a crypto library
  // failure, is an error: nothing verifies by default. Safe to call from
  // several threads on one key.
  Status verify(wire::ByteView data, wire::ByteView signature_blob) const;

  bool operator==(const PublicKey& other) const;  // same blob

 private:
  explicit PublicKey(std::shared_ptr<const detail::PublicKeyData> d) : data_(std::move(d)) {}
  friend class PrivateKey;
  friend struct detail::PublicKeyData;
  std::shared_ptr<const detail::PublicKeyData> data_;
};

// A private key. Move-only; wipes its secrets on destruction.
class PrivateKey {
 public:
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  // A new Ed25519 key from 32 bytes of the OS random generator; comment empty.
  static Result<PrivateKey> generate_ed25519();
  static Result<PrivateKey> from_ed25519_seed(std::span<const uint8_t, 32> seed);
  // Any supported key file text without a pass phrase: OpenSSH
  // (openssh-key-v1), PKCS#8, PKCS#1 RSA, SEC1 EC, PuTTY .ppk v2/v3.
  // An encrypted file fails with an error saying so.
  static Result<PrivateKey> parse(std::string_view file_text);

  // openssh-key-v1 with cipher and KDF "none", LF line ends, Base64 in lines
  // of 70 characters, as ssh-keygen writes it. The caller should wipe the
  // text (wire::secure_zero) once written.
  Result<std::string> to_openssh_text() const;

  const PublicKey& public_key() const { return public_; }
  KeyType type() const { return public_.type(); }
  const std::string& comment() const { return comment_; }
  void set_comment(std::string comment) { comment_ = std::move(comment); }

  // Signature algorithms this key can make, best first: {"ssh-ed25519"},
  // {"rsa-sha2-512", "rsa-sha2-256"}, {"ecdsa-sha2-nistp256"}, ...
  std::vector<std::string> signature_algorithms() const;
  // An SSH signature blob (string alg, string sig) over data.
  Result<wire::Bytes> sign(std::string_view signature_algorithm, wire::ByteView data) const;

 private:
  PrivateKey(std::unique_ptr<detail::PrivateKeyData> d, PublicKey pub, std::string comment);
  friend struct detail::PrivateKeyData;
  std::unique_ptr<detail::PrivateKeyData> data_;
  PublicKey public_;
  std::string comment_;
};

}  // namespace tovira::keys
