/*
 * Decides whether 32 bytes decode to an Ed25519 point by following the standard decoding steps
 * with OpenSSL big numbers. The curve constants are built once, in a function-local static, on
 * first use. If any step of that build fails, ok stays false and every input is refused. Each call
 * gets its own BN_CTX and temporaries, and any failing BN call also ends in false.
 */
#include "enroll/ed25519_point.hpp"

#include <openssl/bn.h>

#include <memory>

namespace tovira::enroll {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// The field constants, computed once: p, d = -121665/121666, (p-5)/8,
// sqrt(-1) = 2^((p-1)/4).
struct Field {
  Bn p, d, exp_p58, sqrt_m1;
  bool ok = false;

  Field() : p(bn()), d(bn()), exp_p58(bn()), sqrt_m1(bn()) {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn t = bn(), u = bn();
    if (!ctx || !p || !d || !exp_p58 || !sqrt_m1 || !t || !u) return;
    // p = 2^255 - 19
    if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return;
    // d = -121665 * inverse(121666) mod p
    if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(u.get(), t.get(), p.get(), ctx.get())) return;
    if (!BN_set_word(t.get(), 121665) || !BN_mod_mul(d.get(), t.get(), u.get(), p.get(), ctx.get())) return;
    // BN_mod_mul gives 121665/121666 in [0, p); subtracting it from p gives its negative.
    if (!BN_sub(d.get(), p.get(), d.get())) return;
    // (p - 5) / 8
    if (!BN_copy(exp_p58.get(), p.get()) || !BN_sub_word(exp_p58.get(), 5) || !BN_rshift(exp_p58.get(), exp_p58.get(), 3))
      return;
    // 2^((p - 1) / 4)
    if (!BN_copy(t.get(), p.get()) || !BN_sub_word(t.get(), 1) || !BN_rshift(t.get(), t.get(), 2)) return;
    // Since p mod 8 is 5, 2 is not a square mod p. So 2^((p-1)/2) is -1, and its square root is
    // 2^((p-1)/4).
    if (!BN_set_word(u.get(), 2) || !BN_mod_exp(sqrt_m1.get(), u.get(), t.get(), p.get(), ctx.get())) return;
    ok = true;
  }
};

const Field& field() {
  static const Field f;
  return f;
}

}  // namespace

bool is_ed25519_point(const std::array<uint8_t, 32>& encoded) {
  const Field& f = field();
  if (!f.ok) return false;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;

  std::array<uint8_t, 32> y_le = encoded;
  // The top bit is the sign of x, not part of y, so it is cleared before y is read little-endian.
  const bool x0 = (y_le[31] & 0x80) != 0;
  y_le[31] &= 0x7F;
  Bn y(BN_lebin2bn(y_le.data(), static_cast<int>(y_le.size()), nullptr));
  Bn y2 = bn(), u = bn(), v = bn(), v3 = bn(), v7 = bn(), x = bn(), t = bn(), vx2 = bn(), neg_u = bn();
  if (!y || !y2 || !u || !v || !v3 || !v7 || !x || !t || !vx2 || !neg_u) return false;
  BN_CTX* c = ctx.get();

  // 1. y must be a canonical field element.
  if (BN_cmp(y.get(), f.p.get()) >= 0) return false;

  // 2. u = y^2 - 1, v = d y^2 + 1; candidate x = u v^3 (u v^7)^((p-5)/8).
  if (!BN_mod_sqr(y2.get(), y.get(), f.p.get(), c)) return false;
  // BN_nnmod brings y^2 - 1 back into [0, p); for example, y = 0 gives p - 1.
  if (!BN_copy(u.get(), y2.get()) || !BN_sub_word(u.get(), 1) || !BN_nnmod(u.get(), u.get(), f.p.get(), c))
    return false;
  if (!BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), c) || !BN_add_word(v.get(), 1) ||
      !BN_nnmod(v.get(), v.get(), f.p.get(), c))
    return false;
  // Computing v^3 = v^2 * v and then v^7 = (v^3)^2 * v needs only squarings and multiplications.
  if (!BN_mod_sqr(t.get(), v.get(), f.p.get(), c) || !BN_mod_mul(v3.get(), t.get(), v.get(), f.p.get(), c)) return false;
  if (!BN_mod_sqr(t.get(), v3.get(), f.p.get(), c) || !BN_mod_mul(v7.get(), t.get(), v.get(), f.p.get(), c)) return false;
  if (!BN_mod_mul(t.get(), u.get(), v7.get(), f.p.get(), c) ||
      !BN_mod_exp(t.get(), t.get(), f.exp_p58.get(), f.p.get(), c))
    return false;
  if (!BN_mod_mul(x.get(), u.get(), v3.get(), f.p.get(), c) || !BN_mod_mul(x.get(), x.get(), t.get(), f.p.get(), c))
    return false;

  // 3. v x^2 = u: x is a root; v x^2 = -u: x sqrt(-1) is; otherwise none.
  if (!BN_mod_sqr(t.get(), x.get(), f.p.get(), c) || !BN_mod_mul(vx2.get(), v.get(), t.get(), f.p.get(), c))
    return false;
  if (!BN_mod_sub(neg_u.get(), f.p.get(), u.get(), f.p.get(), c)) return false;
  // For y = 1, u is 0, so x is 0 and matches at once; only the sign bit then decides.
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), neg_u.get()) != 0) return false;
    if (!BN_mod_mul(x.get(), x.get(), f.sqrt_m1.get(), f.p.get(), c)) return false;
  }

  // 4. x = 0 has no negative, so its sign bit must be clear.
  if (BN_is_zero(x.get()) && x0) return false;
  return true;
}

}  // namespace tovira::enroll
