// OpenSSH certificates (*-cert-v01@openssh.com): parsing, CA signature
// checking, and signing with a CA key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "keys/keys.hpp"

namespace tovira::keys {

inline constexpr uint32_t kUserCertificate = 1;
inline constexpr uint32_t kHostCertificate = 2;

struct Certificate {
  std::string algorithm;  // e.g. "ssh-ed25519-cert-v01@openssh.com"
  wire::Bytes nonce;
  PublicKey key;  // the certified key
  uint64_t serial = 0;
  uint32_t cert_type = 0;  // kUserCertificate or kHostCertificate
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0, valid_before = 0;
  std::vector<std::pair<std::string, wire::Bytes>> critical_options, extensions;  // name, data
  PublicKey signature_key;  // the CA key
  wire::Bytes signature;    // the CA's signature blob (string alg, string sig)
  wire::Bytes blob;         // the whole certificate blob

  // Parses every field and checks the structure (a known algorithm, the
  // certified key of the matching type, type 1 or 2, well-formed lists, a CA
  // key that is a plain key, nothing left over). Does not check the
  // signature or the validity window.
  static Result<Certificate> from_blob(wire::ByteView blob);
  // One OpenSSH certificate line: "ssh-ed25519-cert-v01@openssh.com AAAA... [comment]".
  static Result<Certificate> from_openssh_text(std::string_view line);

  // Checks the CA signature over the signed part of the blob. Fails closed.
  Status verify_signature() const;
  // valid_after <= t < valid_before.
  bool valid_at(uint64_t unix_seconds) const;
  std::string openssh_text(std::string_view comment = {}) const;
};

struct CertificateRequest {
  PublicKey key;
  uint32_t cert_type = kUserCertificate;
  uint64_t serial = 0;
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0, valid_before = UINT64_MAX;
  // Written in the order given; OpenSSH expects each list sorted by name.
  std::vector<std::pair<std::string, wire::Bytes>> critical_options, extensions;
};

// The extensions ssh-keygen gives a user certificate by default: permit-X11-forwarding,
// permit-agent-forwarding, permit-port-forwarding, permit-pty, permit-user-rc
// (sorted, empty data).
std::vector<std::pair<std::string, wire::Bytes>> default_user_extensions();

// Signs a certificate for request.key with the CA key (Ed25519; the other
// types work as well). A random nonce of 32 bytes is used.
Result<Certificate> sign_certificate(const CertificateRequest& request, const PrivateKey& ca);

}  // namespace tovira::keys
