#include "keys/certificate.hpp"

namespace tovira::keys {

Result<Certificate> Certificate::from_blob(wire::ByteView) { return Error("not implemented yet"); }
Result<Certificate> Certificate::from_openssh_text(std::string_view) { return Error("not implemented yet"); }
Status Certificate::verify_signature() const { return Error("not implemented yet"); }
bool Certificate::valid_at(uint64_t t) const { return valid_after <= t && t < valid_before; }
std::string Certificate::openssh_text(std::string_view) const { return {}; }
std::vector<std::pair<std::string, wire::Bytes>> default_user_extensions() { return {}; }
Result<Certificate> sign_certificate(const CertificateRequest&, const PrivateKey&) {
  return Error("not implemented yet");
}

}  // namespace tovira::keys
