/*
 * Reads, checks, prints and issues OpenSSH certificates. from_blob walks the blob in its fixed
 * field order, rebuilds the certified key as a plain public-key blob, and refuses truncation,
 * trailing bytes and unknown certificate types. The parsed Certificate keeps the whole blob, which
 * verify_signature and openssh_text use. sign_certificate writes the same layout, signs it with
 * the CA key's first signature algorithm and returns the result parsed through from_blob, so
 * issued certificates pass the same checks as read ones.
 */
#include "keys/certificate.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "keys/detail.hpp"

namespace tovira::keys {

using wire::ByteView;
using wire::Bytes;

namespace {

// The certified key's type for a certificate algorithm name. The
// rsa-sha2-* names are signature names only and never appear in a blob.
std::optional<KeyType> certified_type(std::string_view algorithm) {
  constexpr std::string_view kSuffix = "-cert-v01@openssh.com";
  if (!algorithm.ends_with(kSuffix) || algorithm.starts_with("rsa-sha2-")) return std::nullopt;
  if (!is_certificate_algorithm(algorithm)) return std::nullopt;
  std::string plain(algorithm.substr(0, algorithm.size() - kSuffix.size()));
  if (plain.starts_with("sk-")) plain += "@openssh.com";
  return key_type_from_algorithm(plain);
}

std::string certificate_algorithm(KeyType type) {
  std::string_view plain = algorithm_name(type);
  constexpr std::string_view kAt = "@openssh.com";
  if (plain.ends_with(kAt)) plain.remove_suffix(kAt.size());
  return fmt::format("{}-cert-v01@openssh.com", plain);
}

// A list of (string name, string data) pairs.
Result<std::vector<std::pair<std::string, Bytes>>> read_options(ByteView packed, std::string_view what) {
  std::vector<std::pair<std::string, Bytes>> out;
  wire::Reader r(packed);
  // Entries stay in blob order and duplicates are kept; a name without its data string fails the
  // whole list.
  while (!r.empty()) {
    auto name = r.text();
    auto data = r.string();
    if (!name || !data) return Error(fmt::format("certificate {} are malformed", what));
    out.emplace_back(std::string(*name), Bytes(data->begin(), data->end()));
  }
  return out;
}

}  // namespace

Result<Certificate> Certificate::from_blob(ByteView blob) {
  Certificate c;
  wire::Reader r(blob);
  auto alg = r.text();
  if (!alg) return Error("certificate is truncated");
  auto type = certified_type(*alg);
  if (!type) return Error(fmt::format("unsupported certificate algorithm \"{}\"", detail::printable(*alg)));
  c.algorithm = std::string(*alg);
  auto nonce = r.string();
  if (!nonce) return Error("certificate is truncated");
  c.nonce.assign(nonce->begin(), nonce->end());

  // The certified key's fields are those of its plain public-key blob.
  size_t fields_start = r.position();
  // Skipping the key's fields marks their extent; they are then copied after the plain algorithm
  // name so PublicKey::from_blob can parse them.
  TV_CHECK_CTX(detail::skip_public_fields(*type, r), "certified key");
  wire::Writer plain;
  plain.string(algorithm_name(*type)).raw(blob.subspan(fields_start, r.position() - fields_start));
  TV_TRY_CTX(c.key, PublicKey::from_blob(plain.bytes()), "certified key");

  // Every remaining field is read before any is checked, so truncation at any point gives the same
  // error.
  auto serial = r.u64();
  auto cert_type = r.u32();
  auto key_id = r.text();
  auto principals = r.string();
  auto valid_after = r.u64();
  auto valid_before = r.u64();
  auto critical = r.string();
  auto extensions = r.string();
  auto reserved = r.string();
  auto signature_key = r.string();
  auto signature = r.string();
  if (!serial || !cert_type || !key_id || !principals || !valid_after || !valid_before || !critical || !extensions ||
      !reserved || !signature_key || !signature) {
    return Error("certificate is truncated");
  }
  if (!r.empty()) return Error("certificate has trailing bytes");
  c.serial = *serial;
  c.cert_type = *cert_type;
  if (c.cert_type != kUserCertificate && c.cert_type != kHostCertificate) {
    return Error(fmt::format("unknown certificate type {}", c.cert_type));
  }
  c.key_id = std::string(*key_id);
  wire::Reader pr(*principals);
  while (!pr.empty()) {
    auto p = pr.text();
    if (!p) return Error("certificate principals are malformed");
    c.principals.emplace_back(*p);
  }
  c.valid_after = *valid_after;
  c.valid_before = *valid_before;
  TV_TRY(c.critical_options, read_options(*critical, "critical options"));
  TV_TRY(c.extensions, read_options(*extensions, "extensions"));
  // A certificate cannot be the CA key: PublicKey refuses certificate blobs.
  TV_TRY_CTX(c.signature_key, PublicKey::from_blob(*signature_key), "certificate signature key");
  c.signature.assign(signature->begin(), signature->end());
  // The whole blob is kept for verify_signature and openssh_text.
  c.blob.assign(blob.begin(), blob.end());
  return c;
}

Result<Certificate> Certificate::from_openssh_text(std::string_view line) {
  auto [alg, b64] = detail::split_openssh_line(line);
  auto blob = detail::base64_decode(b64, false);
  if (alg.empty() || !blob) return Error("certificate text needs an algorithm and valid Base64 data");
  TV_TRY(Certificate c, from_blob(*blob));
  // The name in front of the Base64 must equal the one inside the blob.
  if (c.algorithm != alg) return Error(fmt::format("certificate text names {} but holds {}", alg, c.algorithm));
  return c;
}

Status Certificate::verify_signature() const {
  // The signed part is the blob up to the signature string, which ends it.
  if (blob.size() < signature.size() + 4) return Error("certificate is not parsed");
  // The signature is the blob's last string: its bytes plus a 4-byte length. Example: a 300-byte
  // blob with an 83-byte signature has the first 213 bytes as its signed part.
  ByteView signed_part = ByteView(blob).first(blob.size() - signature.size() - 4);
  return signature_key.verify(signed_part, signature).context("certificate signature");
}

// valid_after is inclusive and valid_before exclusive: with 100 and 200, time 100 is valid and 200
// is not.
bool Certificate::valid_at(uint64_t t) const { return valid_after <= t && t < valid_before; }

std::string Certificate::openssh_text(std::string_view comment) const {
  std::string out = algorithm;
  out += ' ';
  out += detail::base64_encode(blob);
  if (!comment.empty()) {
    out += ' ';
    out += comment;
  }
  return out;
}

std::vector<std::pair<std::string, Bytes>> default_user_extensions() {
  // The names are listed in byte order; "permit-X11-forwarding" comes first since 'X' sorts before
  // lower-case letters.
  return {{"permit-X11-forwarding", {}},
          {"permit-agent-forwarding", {}},
          {"permit-port-forwarding", {}},
          {"permit-pty", {}},
          {"permit-user-rc", {}}};
}

Result<Certificate> sign_certificate(const CertificateRequest& req, const PrivateKey& ca) {
  if (req.key.empty()) return Error("no key to certify");
  if (ca.public_key().empty()) return Error("no CA key");
  wire::Writer w;
  w.string(certificate_algorithm(req.key.type()));
  // Each certificate gets 32 fresh random bytes as its nonce; a failing generator stops the
  // signing.
  uint8_t nonce[32];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error("random generator failed");
  w.string(ByteView(nonce, sizeof nonce));
  wire::Reader kr(req.key.blob());
  // Dropping the key blob's algorithm name leaves only its fields, which follow the nonce as
  // from_blob expects.
  kr.text();
  w.raw(kr.rest());
  w.u64(req.serial).u32(req.cert_type).string(req.key_id);
  wire::Writer principals;
  for (const auto& p : req.principals) principals.string(p);
  w.string(principals.bytes());
  w.u64(req.valid_after).u64(req.valid_before);
  // Critical options, then extensions, are packed as name and data strings in the request's order.
  for (const auto* list : {&req.critical_options, &req.extensions}) {
    wire::Writer packed;
    for (const auto& [name, data] : *list) packed.string(name).string(data);
    w.string(packed.bytes());
  }
  w.string("");  // reserved
  w.string(ca.public_key().blob());
  auto algs = ca.signature_algorithms();
  if (algs.empty()) return Error("the CA key cannot sign");
  // Everything written so far is the signed part; the signature string appended next ends the
  // blob, matching what verify_signature cuts off.
  TV_TRY_CTX(Bytes sig, ca.sign(algs.front(), w.bytes()), "signing the certificate");
  w.string(sig);
  // Parsing the new blob back fills every field and rejects any layout from_blob would refuse.
  return Certificate::from_blob(w.bytes());
}

}  // namespace tovira::keys
