// The hybrid post-quantum method "mlkem768x25519-sha256": ML-KEM-768 with
// X25519, one share each way in messages 30 and 31, SHA-256 throughout.
// The shared secret K is the 32-byte SHA-256 of the two secrets and enters
// the exchange hash and the key derivation as an SSH string.
#include "crypto/hybrid_kex.hpp"
#include "ssh/kex.hpp"

namespace tovira::ssh {
namespace {

class Mlkem768X25519Kex final : public SingleShareKex {
 public:
  const EVP_MD* digest() const override { return EVP_sha256(); }

 protected:
  Result<Agreement> agree(wire::ByteView client_share) override {
    TV_TRY(auto result, crypto::mlkem768x25519_server(client_share));
    Agreement a;
    a.server_share = std::move(result.reply);
    wire::Writer w;
    w.string(result.shared_secret.view());
    a.shared_secret = std::move(w).take();
    return a;
  }
};

}  // namespace

std::unique_ptr<KexMethod> make_mlkem768x25519_kex() {
  return std::make_unique<Mlkem768X25519Kex>();
}

}  // namespace tovira::ssh
