// TLS 1.3 with raw public keys (RFC 7250): the endpoint's credentials (its
// Ed25519 key as a raw public key), the TLS session of each connection with
// its ALPN list, and the check of the peer's key against the endpoint id.
#include "p2p/core.hpp"

namespace tovira::p2p {
namespace detail {

namespace {

// DER SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes (RFC 8410).
constexpr uint8_t kEd25519SpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// TLS 1.3 only, the AEADs QUIC uses, raw public keys, Ed25519 signatures.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

TlsIdentity::~TlsIdentity() {
  if (prio) gnutls_priority_deinit(prio);
  if (cred) gnutls_certificate_free_credentials(cred);
}

Status ConnCore::make_tls(bool server) {
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
  if (gnutls_init(&tls_, flags) != 0) return Error("TLS set-up failed");
  if (gnutls_priority_set(tls_, ep_->tls_.prio) != 0) return Error("TLS set-up failed");
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                  : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Error("TLS set-up failed");
  gnutls_session_set_ptr(tls_, &ref_);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->tls_.cred) != 0) return Error("TLS set-up failed");
  gnutls_session_set_verify_function(tls_, &ConnCore::verify_peer);
  std::vector<gnutls_datum_t> protos;
  if (server) {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    for (auto& a : ep_->alpns_)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  } else {
    protos.push_back({reinterpret_cast<unsigned char*>(alpn_wanted_.data()), unsigned(alpn_wanted_.size())});
  }
  // Not mandatory on the server: a connection without a served protocol is
  // refused after the handshake with a close the dialler can report.
  if (gnutls_alpn_set_protocols(tls_, protos.data(), unsigned(protos.size()), 0) != 0)
    return Error("TLS set-up failed");
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

int ConnCore::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<ConnCore*>(ref->user_data);
  return guard_callback(self, [&]() -> int {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
      self->key_problem_ = "the peer presented no raw public key";
      return -1;
    }
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n != 1 || certs[0].size != sizeof kEd25519SpkiPrefix + 32 ||
        std::memcmp(certs[0].data, kEd25519SpkiPrefix, sizeof kEd25519SpkiPrefix) != 0) {
      self->key_problem_ = "the peer's key is not an Ed25519 key";
      return -1;
    }
    EndpointId got;
    std::memcpy(got.bytes.data(), certs[0].data + sizeof kEd25519SpkiPrefix, 32);
    if (!self->server_ && got != self->expected_) {
      self->key_problem_ = "the peer's key is not the endpoint id dialled";
      return -1;
    }
    self->remote_id_ = got;
    self->peer_verified_ = true;
    return 0;
  });
}

Status EndpointCore::init_tls() {
  // Credentials: our raw public key and its private key.
  if (gnutls_certificate_allocate_credentials(&tls_.cred) != 0) return Error("TLS set-up failed");
  const char* err_pos = nullptr;
  if (gnutls_priority_init(&tls_.prio, kPriority, &err_pos) != 0) return Error("TLS set-up failed (priority)");
  gnutls_datum_t x{const_cast<unsigned char*>(id_.bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key_.seed().data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_privkey_init(&priv) != 0) return Error("TLS set-up failed");
  if (gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0) {
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (private key)");
  }
  if (gnutls_pubkey_init(&pub) != 0 || gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) != 0) {
    if (pub) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (public key)");
  }
  gnutls_pcert_st pcert;
  if (gnutls_pcert_import_rawpk(&pcert, pub, 0) != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (public key)");
  }
  // The credentials own the key and the certificate from here on.
  if (gnutls_certificate_set_key(tls_.cred, nullptr, 0, &pcert, 1, priv) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return Error("TLS set-up failed (key)");
  }
  return {};
}

}  // namespace detail
}  // namespace tovira::p2p
