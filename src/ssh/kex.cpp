// Key-exchange method table, exchange-hash helpers, key derivation and the
// Curve25519 method (RFC 8731).
#include "ssh/kex.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "crypto/x25519.hpp"

namespace tovira::ssh {

// Only K is wiped here; the exchange hash is not secret once sent as the session id.
KexResult::~KexResult() {
  wire::secure_zero(shared_secret);
}

SingleShareKex::Agreement::~Agreement() {
  wire::secure_zero(shared_secret);
}

// ok_ goes false at the first failed step. Later calls then skip OpenSSL, and finish() reports the
// failure, so callers chain without checking each step.
HashBuilder::HashBuilder(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
}

HashBuilder::~HashBuilder() {
  EVP_MD_CTX_free(ctx_);
}

HashBuilder& HashBuilder::raw(wire::ByteView b) {
  // Empty views skip EVP_DigestUpdate entirely, leaving ok_ as it was.
  if (ok_ && !b.empty()) ok_ = EVP_DigestUpdate(ctx_, b.data(), b.size()) == 1;
  return *this;
}

HashBuilder& HashBuilder::u32(uint32_t v) {
  uint8_t b[4];
  wire::put_be32(b, v);
  return raw(b);
}

// Wire string: 4-byte big-endian length, then the bytes; "abc" hashes 00 00 00 03 61 62 63.
HashBuilder& HashBuilder::string(wire::ByteView b) {
  u32(static_cast<uint32_t>(b.size()));
  return raw(b);
}

Result<wire::Bytes> HashBuilder::finish() {
  // Sized for the largest digest, then cut to what EVP_DigestFinal_ex wrote, e.g. 32 bytes for
  // SHA-256.
  wire::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1) return Error("exchange hash failed");
  out.resize(n);
  return out;
}

// Key = HASH(K || H || letter || session_id), extended by HASH(K || H || all output so far) until
// long enough, then cut. With SHA-256 and length 40: 32 bytes, one round makes 64, and the last 24
// are wiped and dropped. K is hashed raw because callers pass it already encoded. Failure gives
// empty Bytes, not an error.
wire::Bytes derive_key(const EVP_MD* md, wire::ByteView k, wire::ByteView h, char letter,
                       wire::ByteView session_id, size_t length) {
  wire::Bytes out;
  {
    HashBuilder hb(md);
    uint8_t l = static_cast<uint8_t>(letter);
    hb.raw(k).raw(h).raw(wire::ByteView(&l, 1)).raw(session_id);
    auto r = hb.finish();
    if (!r.ok()) return {};
    out = std::move(*r);
  }
  while (out.size() < length) {
    HashBuilder hb(md);
    hb.raw(k).raw(h).raw(out);
    auto r = hb.finish();
    if (!r.ok()) return {};
    out.insert(out.end(), r->begin(), r->end());
    wire::secure_zero(*r);
  }
  if (out.size() > length) {
    wire::secure_zero(out.data() + length, out.size() - length);
    out.resize(length);
  }
  return out;
}

Result<KexStep> SingleShareKex::on_message(wire::ByteView payload, const KexContext& ctx) {
  wire::Reader r(payload);
  auto type = r.u8();
  // Only a single message 30 is taken. A second one or any other number fails the exchange; -1 in
  // the text means even the type byte was missing.
  if (!type || *type != kexmsg::kEcdhInit || done_)
    return Error(fmt::format("unexpected key-exchange message {}", type ? int(*type) : -1));
  auto client_share = r.string();
  if (!client_share || !r.empty()) return Error("malformed key-exchange init message");
  // Set before agree() runs, so a failed agreement cannot be retried with another message 30.
  done_ = true;
  TV_TRY(Agreement agreement, agree(*client_share));

  HashBuilder hb(digest());
  // The shares go in as strings, while K goes in through raw() because agree() already
  // wire-encoded it.
  hb.string(ctx.client_version)
      .string(ctx.server_version)
      .string(ctx.client_kexinit)
      .string(ctx.server_kexinit)
      .string(ctx.host_key_blob)
      .string(*client_share)
      .string(agreement.server_share)
      .raw(agreement.shared_secret);
  TV_TRY(wire::Bytes h, hb.finish());
  TV_TRY_CTX(wire::Bytes sig, ctx.sign(h), "signing the exchange hash");

  wire::Writer w;
  w.u8(kexmsg::kEcdhReply).string(ctx.host_key_blob).string(agreement.server_share).string(sig);
  KexStep step;
  step.reply = std::move(w).take();
  KexResult res;
  // The secret moves into the result, whose destructor wipes it.
  res.shared_secret = std::move(agreement.shared_secret);
  res.exchange_hash = std::move(h);
  step.result = std::move(res);
  return step;
}

namespace {

class Curve25519Kex final : public SingleShareKex {
 public:
  const EVP_MD* digest() const override { return EVP_sha256(); }

 protected:
  Result<Agreement> agree(wire::ByteView client_share) override {
    // A share of the wrong length is refused before any key pair is generated. A failing
    // shared_secret call gets the same message.
    if (client_share.size() != crypto::x25519::kKeyBytes) return Error("invalid X25519 share");
    TV_TRY(auto pair, crypto::x25519::generate());
    auto shared = crypto::x25519::shared_secret(pair.private_key.view(), client_share);
    if (!shared.ok()) return Error("invalid X25519 share");
    Agreement a;
    a.server_share.assign(pair.public_key.begin(), pair.public_key.end());
    wire::Writer w;
    // K is the raw X25519 output written with mpint_unsigned, the form it takes in both H and
    // derive_key.
    w.mpint_unsigned(shared->view());
    a.shared_secret = std::move(w).take();
    return a;
  }
};

// Row order is the default preference order that default_kex_algorithms copies. Two names share
// the Curve25519 maker, and find_kex_method returns the first row whose name matches.
const KexEntry kTable[] = {
    {"mlkem768x25519-sha256", &make_mlkem768x25519_kex},
    {"curve25519-sha256", &make_curve25519_kex},
    {"curve25519-sha256@libssh.org", &make_curve25519_kex},
    {"diffie-hellman-group-exchange-sha256", &make_dh_gex_sha256_kex},
    {"diffie-hellman-group18-sha512", &make_dh_group18_sha512_kex},
    {"diffie-hellman-group17-sha512", &make_dh_group17_sha512_kex},
    {"diffie-hellman-group16-sha512", &make_dh_group16_sha512_kex},
    {"diffie-hellman-group15-sha512", &make_dh_group15_sha512_kex},
    {"diffie-hellman-group14-sha256", &make_dh_group14_sha256_kex},
};

}  // namespace

std::unique_ptr<KexMethod> make_curve25519_kex() {
  return std::make_unique<Curve25519Kex>();
}

std::span<const KexEntry> kex_method_table() {
  return kTable;
}

const KexEntry* find_kex_method(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<std::string> default_kex_algorithms() {
  std::vector<std::string> out;
  for (const auto& e : kTable) out.emplace_back(e.name);
  return out;
}

}  // namespace tovira::ssh
