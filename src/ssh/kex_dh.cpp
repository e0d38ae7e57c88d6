// Finite-field Diffie-Hellman key exchange over the RFC 3526 MODP groups:
// the fixed-group methods (RFC 4253 section 8, RFC 8268) and group exchange
// (RFC 4419).
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "ssh/kex.hpp"

namespace tovira::ssh {

namespace {

// BN_clear_free wipes before freeing, so every Bn, secret or not, is cleared when released.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Ascending order is what choose_gex_group depends on: its forward scan finds the smallest fit and
// its reverse scan the largest.
constexpr int kGroupSizes[] = {2048, 3072, 4096, 6144, 8192};
// Every group uses the same exponent size; with the top bit forced, x lies in [2^511, 2^512).
constexpr int kExponentBits = 512;

// BN_get_rfc3526_prime_* with nullptr allocates a new BIGNUM owned by the Bn. Any other size
// yields null, which callers report as "DH group unavailable".
Bn prime_bn(int bits) {
  switch (bits) {
    case 2048: return Bn(BN_get_rfc3526_prime_2048(nullptr));
    case 3072: return Bn(BN_get_rfc3526_prime_3072(nullptr));
    case 4096: return Bn(BN_get_rfc3526_prime_4096(nullptr));
    case 6144: return Bn(BN_get_rfc3526_prime_6144(nullptr));
    case 8192: return Bn(BN_get_rfc3526_prime_8192(nullptr));
    default: return nullptr;
  }
}

// The magnitude is wiped after encoding because this encodes the secret K as well as public
// values. Zero has no bytes, so its magnitude is empty.
wire::Bytes bn_to_mpint(const BIGNUM* b) {
  wire::Bytes mag(BN_num_bytes(b));
  BN_bn2bin(b, mag.data());
  wire::Writer w;
  w.mpint_unsigned(mag);
  wire::secure_zero(mag);
  return std::move(w).take();
}

// The value of a minimal, non-negative mpint body; nullptr otherwise.
Bn parse_mpint(wire::ByteView m) {
  // An empty body is zero: a fresh BIGNUM that in_range later rejects.
  if (m.empty()) return Bn(BN_new());
  // A set top bit in the first byte makes a two's-complement mpint negative.
  if (m[0] & 0x80) return nullptr;                           // negative
  // A leading zero is allowed only to keep the next byte's top bit from reading as a sign. 00 80
  // passes, while 00 7f and a lone 00 are refused.
  if (m[0] == 0 && (m.size() == 1 || !(m[1] & 0x80))) return nullptr;  // not minimal
  return Bn(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
}

// Comparing against one with > 0 means e >= 2. For p = 23 this accepts 2 to 21 and refuses 0, 1,
// 22 and above.
bool in_range(const BIGNUM* e, const BIGNUM* p) {
  // 2 <= e <= p - 2
  Bn pm2(BN_dup(p));
  if (!pm2 || !BN_sub_word(pm2.get(), 2)) return false;
  return BN_cmp(e, BN_value_one()) > 0 && BN_cmp(e, pm2.get()) <= 0;
}

// One DH computation in group p with generator 2.
struct DhExchange {
  wire::Bytes f_mpint;
  wire::Bytes k_mpint;  // secret
};

// The client's value is checked before any secret is made, so a bad e costs no exponentiation.
Result<DhExchange> dh_compute(const BIGNUM* p, wire::ByteView e_mpint) {
  Bn e = parse_mpint(e_mpint);
  if (!e || !in_range(e.get(), p)) return Error("DH public value out of range");
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // The exponent x and the shared value k live in OpenSSL's secure heap; the public f and
  // generator g do not.
  Bn x(BN_secure_new()), f(BN_new()), k(BN_secure_new()), g(BN_new());
  if (!ctx || !x || !f || !k || !g || !BN_set_word(g.get(), 2)) return Error("DH allocation failed");
  do {
    if (!BN_priv_rand(x.get(), kExponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY)) return Error("random number failed");
  } while (BN_cmp(x.get(), BN_value_one()) <= 0);
  // The exponent is marked constant-time before both exponentiations use it.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  // f = 2^x mod p goes to the client; k = e^x mod p becomes K.
  if (!BN_mod_exp_mont_consttime(f.get(), g.get(), x.get(), p, ctx.get(), nullptr) ||
      !BN_mod_exp_mont_consttime(k.get(), e.get(), x.get(), p, ctx.get(), nullptr))
    return Error("DH computation failed");
  // A K of 0 or 1 is refused even though e passed the range check.
  if (BN_is_one(k.get()) || BN_is_zero(k.get())) return Error("DH shared secret degenerate");
  DhExchange out;
  out.f_mpint = bn_to_mpint(f.get());
  out.k_mpint = bn_to_mpint(k.get());
  return out;
}

// Shared tail of both DH methods: f and K are added raw since both are already mpint-encoded, then
// H is signed. The reply carries K_S as a string, f and the signature. reply_type is 31 for fixed
// groups and 33 for group exchange.
Result<KexStep> finish_reply(uint8_t reply_type, HashBuilder& hb, const KexContext& ctx, DhExchange dh) {
  hb.raw(dh.f_mpint).raw(dh.k_mpint);
  TV_TRY(wire::Bytes h, hb.finish());
  TV_TRY_CTX(wire::Bytes sig, ctx.sign(h), "signing the exchange hash");
  wire::Writer w;
  w.u8(reply_type).string(ctx.host_key_blob).raw(dh.f_mpint).string(sig);
  KexStep step;
  step.reply = std::move(w).take();
  KexResult res;
  res.shared_secret = std::move(dh.k_mpint);
  res.exchange_hash = std::move(h);
  step.result = std::move(res);
  return step;
}

// The first five H fields, common to both DH methods; each adds its own fields before
// finish_reply.
void hash_prefix(HashBuilder& hb, const KexContext& ctx) {
  hb.string(ctx.client_version)
      .string(ctx.server_version)
      .string(ctx.client_kexinit)
      .string(ctx.server_kexinit)
      .string(ctx.host_key_blob);
}

class DhGroupKex final : public KexMethod {
 public:
  DhGroupKex(int bits, const EVP_MD* md) : bits_(bits), md_(md) {}
  const EVP_MD* digest() const override { return md_; }

  // Fixed-group flow: one message 30 carrying e. Hashing *e through string() puts the length back
  // in front of the body, giving e's mpint encoding in H.
  Result<KexStep> on_message(wire::ByteView payload, const KexContext& ctx) override {
    wire::Reader r(payload);
    auto type = r.u8();
    if (!type || *type != kexmsg::kEcdhInit || done_)
      return Error(fmt::format("unexpected key-exchange message {}", type ? int(*type) : -1));
    auto e = r.mpint();
    if (!e || !r.empty()) return Error("malformed DH init message");
    done_ = true;
    // The prime is fetched for each exchange and freed on return; only DhGexKex keeps one.
    Bn p = prime_bn(bits_);
    if (!p) return Error("DH group unavailable");
    TV_TRY(DhExchange dh, dh_compute(p.get(), *e));
    HashBuilder hb(md_);
    hash_prefix(hb, ctx);
    hb.string(*e);
    return finish_reply(kexmsg::kEcdhReply, hb, ctx, std::move(dh));
  }

 private:
  int bits_;
  const EVP_MD* md_;
  bool done_ = false;
};

class DhGexKex final : public KexMethod {
 public:
  const EVP_MD* digest() const override { return EVP_sha256(); }

  Result<KexStep> on_message(wire::ByteView payload, const KexContext& ctx) override {
    wire::Reader r(payload);
    auto type = r.u8();
    // First phase: message 34 is taken only while no group is chosen, so a second request fails.
    if (type && *type == kexmsg::kGexRequest && bits_ == 0) {
      auto min = r.u32(), n = r.u32(), max = r.u32();
      if (!min || !n || !max || !r.empty()) return Error("malformed group-exchange request");
      auto bits = choose_gex_group(*min, *n, *max);
      if (!bits) return Error(fmt::format("no DH group fits the request {}/{}/{}", *min, *n, *max));
      bits_ = *bits;
      // The request's three numbers are kept because H includes them in the later phase.
      min_ = *min, n_ = *n, max_ = *max;
      p_ = prime_bn(bits_);
      if (!p_) return Error("DH group unavailable");
      wire::Writer w;
      w.u8(kexmsg::kGexGroup);
      // The group message carries p and generator 2, both as mpints.
      auto pm = bn_to_mpint(p_.get());
      w.raw(pm);
      uint8_t two = 2;
      w.mpint_unsigned(wire::ByteView(&two, 1));
      KexStep step;
      step.reply = std::move(w).take();
      return step;
    }
    // Second phase: message 32 only after a group was chosen, and only once.
    if (type && *type == kexmsg::kGexInit && bits_ != 0 && !done_) {
      auto e = r.mpint();
      if (!e || !r.empty()) return Error("malformed group-exchange init message");
      done_ = true;
      TV_TRY(DhExchange dh, dh_compute(p_.get(), *e));
      HashBuilder hb(EVP_sha256());
      hash_prefix(hb, ctx);
      // Group-exchange H order: the common prefix, min, n, max, p, g and e, then f and K in
      // finish_reply.
      hb.u32(min_).u32(n_).u32(max_);
      auto pm = bn_to_mpint(p_.get());
      hb.raw(pm);
      uint8_t two = 2;
      wire::Writer g;
      g.mpint_unsigned(wire::ByteView(&two, 1));
      hb.raw(g.bytes()).string(*e);
      return finish_reply(kexmsg::kGexReply, hb, ctx, std::move(dh));
    }
    // Anything else ends here: message 30, message 32 before a request, a second 34, or a repeated
    // 32.
    return Error(fmt::format("unexpected key-exchange message {}", type ? int(*type) : -1));
  }

 private:
  int bits_ = 0;
  uint32_t min_ = 0, n_ = 0, max_ = 0;
  Bn p_;
  bool done_ = false;
};

}  // namespace

// A request with min > max or n outside [min, max] gets nothing. Otherwise the smallest group at
// least max(n, 2048) within [min, max] wins: (1024, 3072, 8192) gives 3072. Failing that, the
// largest group in range: (2048, 5000, 5000) gives 4096. (1024, 1024, 1536) gives none.
std::optional<int> choose_gex_group(uint32_t min, uint32_t n, uint32_t max) {
  if (min > max || n > max || n < min) return std::nullopt;
  uint32_t want = std::max<uint32_t>(n, 2048);
  for (int bits : kGroupSizes)
    if (uint32_t(bits) >= want && uint32_t(bits) >= min && uint32_t(bits) <= max) return bits;
  for (auto it = std::rbegin(kGroupSizes); it != std::rend(kGroupSizes); ++it)
    if (uint32_t(*it) >= min && uint32_t(*it) <= max) return *it;
  return std::nullopt;
}

// Empty for sizes outside the five groups; otherwise the prime's big-endian bytes without a sign
// byte.
wire::Bytes modp_prime(int bits) {
  Bn p = prime_bn(bits);
  if (!p) return {};
  wire::Bytes out(BN_num_bytes(p.get()));
  BN_bn2bin(p.get(), out.data());
  return out;
}

// The prime is read as unsigned big-endian. The mpint must pass the same parse and range check the
// exchange applies.
bool dh_public_value_valid(wire::ByteView mpint, wire::ByteView prime) {
  Bn e = parse_mpint(mpint);
  Bn p(BN_bin2bn(prime.data(), static_cast<int>(prime.size()), nullptr));
  return e && p && in_range(e.get(), p.get());
}

// Group 14 pairs with SHA-256; groups 15 to 18 pair with SHA-512.
std::unique_ptr<KexMethod> make_dh_group14_sha256_kex() {
  return std::make_unique<DhGroupKex>(2048, EVP_sha256());
}
std::unique_ptr<KexMethod> make_dh_group15_sha512_kex() {
  return std::make_unique<DhGroupKex>(3072, EVP_sha512());
}
std::unique_ptr<KexMethod> make_dh_group16_sha512_kex() {
  return std::make_unique<DhGroupKex>(4096, EVP_sha512());
}
std::unique_ptr<KexMethod> make_dh_group17_sha512_kex() {
  return std::make_unique<DhGroupKex>(6144, EVP_sha512());
}
std::unique_ptr<KexMethod> make_dh_group18_sha512_kex() {
  return std::make_unique<DhGroupKex>(8192, EVP_sha512());
}
std::unique_ptr<KexMethod> make_dh_gex_sha256_kex() {
  return std::make_unique<DhGexKex>();
}

}  // namespace tovira::ssh
