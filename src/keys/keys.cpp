#include "keys/keys.hpp"

namespace tovira::keys {

namespace detail {
struct PublicKeyData {
  KeyType type = KeyType::Ed25519;
  wire::Bytes blob;
};
struct PrivateKeyData {};
}  // namespace detail

namespace {
const wire::Bytes kEmpty;
Error todo() { return Error("not implemented yet"); }
}  // namespace

std::string_view algorithm_name(KeyType) { return {}; }
std::optional<KeyType> key_type_from_algorithm(std::string_view) { return std::nullopt; }
bool is_certificate_algorithm(std::string_view) { return false; }

PublicKey::PublicKey() = default;
Result<PublicKey> PublicKey::from_blob(wire::ByteView) { return todo(); }
Result<PublicKey> PublicKey::from_openssh_text(std::string_view) { return todo(); }
PublicKey PublicKey::from_ed25519_raw(std::span<const uint8_t, 32>) { return {}; }
bool PublicKey::empty() const { return !data_; }
KeyType PublicKey::type() const { return data_ ? data_->type : KeyType::Ed25519; }
std::string_view PublicKey::algorithm() const { return {}; }
const wire::Bytes& PublicKey::blob() const { return data_ ? data_->blob : kEmpty; }
std::string PublicKey::openssh_text(std::string_view) const { return {}; }
std::string PublicKey::fingerprint_sha256() const { return {}; }
std::optional<std::array<uint8_t, 32>> PublicKey::ed25519_raw() const { return std::nullopt; }
bool PublicKey::accepts_signature_algorithm(std::string_view) const { return false; }
Status PublicKey::verify(wire::ByteView, wire::ByteView) const { return todo(); }
bool PublicKey::operator==(const PublicKey& o) const { return blob() == o.blob(); }

PrivateKey::PrivateKey(std::unique_ptr<detail::PrivateKeyData> d, PublicKey pub, std::string comment)
    : data_(std::move(d)), public_(std::move(pub)), comment_(std::move(comment)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;
Result<PrivateKey> PrivateKey::generate_ed25519() { return todo(); }
Result<PrivateKey> PrivateKey::from_ed25519_seed(std::span<const uint8_t, 32>) { return todo(); }
Result<PrivateKey> PrivateKey::parse(std::string_view) { return todo(); }
Result<std::string> PrivateKey::to_openssh_text() const { return todo(); }
std::vector<std::string> PrivateKey::signature_algorithms() const { return {}; }
Result<wire::Bytes> PrivateKey::sign(std::string_view, wire::ByteView) const { return todo(); }

}  // namespace tovira::keys
