// The trust store and the proxy variables of the upstream HTTP client.
#include "aiproxy/upstream_env.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

namespace tovira::aiproxy {

namespace {

// An unset variable and one set to an empty value both give an empty string, so callers cannot
// tell them apart.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The lower-case variable first, then the upper-case one, as curl itself does.
std::string proxy_env(const char* lower, const char* upper) {
  std::string v = env_text(lower);
  if (v.empty()) v = env_text(upper);
  return v;
}

// Appends each certificate read from the file to `out` and counts only those written out; reading
// stops at the end or at the first block that does not parse, and a file that does not open adds
// nothing.
void append_pem_certs(const std::string& path, BIO* out, size_t& count) {
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (!in) {
    ERR_clear_error();
    return;
  }
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    if (PEM_write_bio_X509(out, cert) == 1) ++count;
    X509_free(cert);
  }
  // The read that ends the loop leaves an entry on OpenSSL's error queue; clearing it keeps it
  // from being taken for a later call's failure.
  ERR_clear_error();
  BIO_free(in);
}

void append_dir_certs(const std::string& dir, BIO* out, size_t& count) {
  std::error_code ec;
  // An error, such as a missing directory, ends the listing quietly; an entry whose type cannot be
  // read is skipped.
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) append_pem_certs(it->path().string(), out, count);
  }
}

}  // namespace

X509_STORE* store_from_pem(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return nullptr;
  X509_STORE* store = X509_STORE_new();
  size_t added = 0;
  // When X509_STORE_new fails, store is null, so the loop is skipped and null is returned.
  while (store) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(in);
  if (store && added == 0) {
    X509_STORE_free(store);
    store = nullptr;
  }
  return store;
}

TrustStore load_trust_store() {
  BIO* out = BIO_new(BIO_s_mem());
  TrustStore store;
  if (!out) return store;
  std::string file = env_text("SSL_CERT_FILE");
  std::string dirs = env_text("SSL_CERT_DIR");
  if (!file.empty() || !dirs.empty()) {
    if (!file.empty()) append_pem_certs(file, out, store.count);
    size_t start = 0;
    // Splits on colons and skips empty entries: "a::b:" gives "a", "", "b" and "", and only "a"
    // and "b" are read.
    while (start <= dirs.size() && !dirs.empty()) {
      size_t colon = dirs.find(':', start);
      std::string one = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!one.empty()) append_dir_certs(one, out, store.count);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    // The system bundle; its hashed directory only when there is no bundle.
    append_pem_certs(X509_get_default_cert_file(), out, store.count);
    if (store.count == 0) append_dir_certs(X509_get_default_cert_dir(), out, store.count);
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  // With no certificate found, pem stays empty and count stays zero.
  if (len > 0) store.pem.assign(data, static_cast<size_t>(len));
  BIO_free(out);
  return store;
}

ProxyEnv read_proxy_env() {
  ProxyEnv env;
  // A field is empty only when both spellings are unset or empty.
  env.http = proxy_env("http_proxy", "HTTP_PROXY");
  env.https = proxy_env("https_proxy", "HTTPS_PROXY");
  env.all = proxy_env("all_proxy", "ALL_PROXY");
  env.no = proxy_env("no_proxy", "NO_PROXY");
  return env;
}

}  // namespace tovira::aiproxy
