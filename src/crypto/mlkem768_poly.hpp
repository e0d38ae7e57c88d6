// Internal to the ML-KEM-768 code: the polynomial ring Z_q[X]/(X^256 + 1),
// q = 3329, that the scheme computes in.
//
// Arithmetic is on 16-bit signed coefficients modulo q. Products are reduced
// with Montgomery reduction (R = 2^16), sums with a Barrett step; the twiddle
// factors are kept multiplied by R so that a Montgomery product with them is
// an exact modular product. The bounds that keep every intermediate inside 16
// (coefficients) or 32 (products) bits are noted where they matter.
//
// Here: the sizes, the polynomial types, the modular arithmetic and the
// compression that the key encapsulation uses as well (constexpr, checked at
// compile time in mlkem768_poly.cpp), and the NTT, the sums and the byte
// encodings of polynomials, which mlkem768_poly.cpp defines. Nothing here
// branches on or indexes memory with secret values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovira::crypto::mlkem768::poly {

constexpr int kK = 3;
constexpr int kN = 256;
constexpr int16_t kQ = 3329;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits

// ---------------------------------------------------------------------------
// Modular arithmetic

// q^-1 mod 2^16.
constexpr uint32_t kQInvMod16 = 62209;
static_assert((uint32_t(kQ) * kQInvMod16) % 65536 == 1);

// a * 2^-16 mod q for |a| < q * 2^15; the result lies in (-q, q).
constexpr int16_t mont_reduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) * kQInvMod16));
  return static_cast<int16_t>((a - int32_t(t) * kQ) >> 16);
}

// a * b * 2^-16 mod q, in (-q, q), for |a * b| < q * 2^15. The same value
// as mont_reduce(a * b), written with 16-bit low and high product halves:
// a * b and t * q agree in their low 16 bits, so the difference of their high
// halves is exactly (a * b - t * q) / 2^16. Compilers turn this form into
// vector multiply-high instructions.
constexpr int16_t mul_hi(int16_t a, int16_t b) { return static_cast<int16_t>((int32_t(a) * b) >> 16); }
constexpr int16_t mul_lo(int16_t a, int16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(uint32_t(uint16_t(a)) * uint16_t(b)));
}
constexpr int16_t fqmul(int16_t a, int16_t b) {
  const int16_t t = mul_lo(mul_lo(a, b), static_cast<int16_t>(kQInvMod16));
  return static_cast<int16_t>(mul_hi(a, b) - mul_hi(t, kQ));
}

// A representative of a mod q in [-(q-1)/2, (q-1)/2], for any 16-bit a.
constexpr int16_t barrett_reduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * kQ);
}

// Maps (-q, q) to [0, q) without a branch.
constexpr int16_t to_unsigned(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }

// Full reduction of any 16-bit value into [0, q).
constexpr int16_t freeze(int16_t a) { return to_unsigned(barrett_reduce(a)); }

// x * 2^16 mod q, as the representative in [-(q-1)/2, (q-1)/2].
constexpr int16_t to_montgomery(int32_t x) {
  int32_t r = static_cast<int32_t>((int64_t(x) << 16) % kQ);
  if (r > kQ / 2) r -= kQ;
  return static_cast<int16_t>(r);
}

// 2^32 mod q: a Montgomery product with it multiplies by 2^16.
constexpr int16_t kMontR2 = to_montgomery(65536 % kQ);

// ---------------------------------------------------------------------------
// Compression: Compress_d(x) = round(2^d x / q) mod 2^d and its inverse
// Decompress_d(y) = round(q y / 2^d). The division by q is a multiplication
// by a fixed-point reciprocal, exact for every input (checked in
// mlkem768_poly.cpp), so it costs the same for every x.

constexpr uint64_t kDivQMul = ((uint64_t(1) << 35) + kQ - 1) / kQ;

template <int D>
constexpr uint16_t compress(int16_t x) {  // x in [0, q)
  const uint64_t n = (uint64_t(static_cast<uint16_t>(x)) << D) + kQ / 2;
  return static_cast<uint16_t>((n * kDivQMul) >> 35) & ((1u << D) - 1);
}

template <int D>
constexpr int16_t decompress(uint16_t y) {  // y in [0, 2^D)
  return static_cast<int16_t>((uint32_t(y) * kQ + (1u << (D - 1))) >> D);
}

// ---------------------------------------------------------------------------
// Polynomials

struct Poly {
  std::array<int16_t, kN> c;
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// Overwrites a secret temporary. The empty asm that takes the address and
// clobbers memory keeps the compiler from dropping the store as dead.
template <class T>
void wipe(T& v) {
  std::memset(&v, 0, sizeof v);
  asm volatile("" : : "r"(&v) : "memory");
}

// Forward NTT (FIPS 203 Algorithm 9). Input |c| < q; output in
// [-(q-1)/2, (q-1)/2].
void ntt(Poly& p);
// Inverse NTT (FIPS 203 Algorithm 10), including the division by 128 and the
// removal of the 2^-16 factor that ntt_inner_product leaves. Input |c| < q;
// output |c| < q.
void inverse_ntt(Poly& p);
// sum over i of a[i] * b[i] in the NTT domain, times 2^-16. Inputs
// |c| < 2^12; output |c| < q.
void ntt_inner_product(const PolyVec& a, const PolyVec& b, Poly& out);
void add_to(Poly& a, const Poly& b);
// Every coefficient fully reduced into [0, q).
void freeze(Poly& p);

// Byte encodings (FIPS 203 Algorithms 5 and 6). encode12 takes coefficients
// already in [0, q) and writes kPolyBytes; decode12 gives any 12-bit values.
void encode12(const Poly& p, uint8_t* out);
void decode12(const uint8_t* in, Poly& p);
// Compress_D of each coefficient (in [0, q)), packed into 32 * D bytes, and
// the reverse; for D = 10 and D = 4.
template <int D>
void compress_encode(const Poly& p, uint8_t* out);
template <int D>
void decode_decompress(const uint8_t* in, Poly& p);

}  // namespace tovira::crypto::mlkem768::poly
