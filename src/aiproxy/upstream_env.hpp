// What the upstream HTTP client reads from the process environment, once,
// when it is built: the trust store (SSL_CERT_FILE / SSL_CERT_DIR, or the
// system's default locations) and the proxy variables.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace tovira::aiproxy {

// PEM certificates of the trust store, re-encoded as one PEM text.
struct TrustStore {
  std::string pem;
  size_t count = 0;
};
// The certificates of SSL_CERT_FILE and of each folder of the colon-separated
// SSL_CERT_DIR; when neither is set, the system bundle, or its hashed folder
// when there is no bundle. Files that do not read are skipped.
TrustStore load_trust_store();

// The certificates of a PEM text in one new store, which the caller frees;
// null when none parses.
X509_STORE* store_from_pem(const std::string& pem);

// The proxy variables, each read as curl itself does: the lower-case name
// first, then the upper-case one. Empty when unset.
struct ProxyEnv {
  std::string http, https, all, no;
};
ProxyEnv read_proxy_env();

}  // namespace tovira::aiproxy
