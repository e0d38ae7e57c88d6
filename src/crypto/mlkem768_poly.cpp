// The NTT, the sums and the byte encodings of ML-KEM-768's polynomials, and
// the compile-time checks of the arithmetic in mlkem768_poly.hpp.
#include "crypto/mlkem768_poly.hpp"

#include <initializer_list>

namespace tovira::crypto::mlkem768::poly {
namespace {

constexpr bool check_barrett() {
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int16_t r = barrett_reduce(static_cast<int16_t>(a));
    if (2 * r > kQ - 1 || 2 * r < -(kQ - 1) || (a - r) % kQ != 0) return false;
    const int16_t f = freeze(static_cast<int16_t>(a));
    if (f < 0 || f >= kQ || (a - f) % kQ != 0) return false;
  }
  return true;
}
static_assert(check_barrett());

constexpr bool check_fqmul() {
  for (int32_t a = -32768; a <= 32767; a += 7)
    for (int32_t b : {-1664, -1000, -17, -1, 0, 1, 2, 1663, 1664})
      if (fqmul(static_cast<int16_t>(a), static_cast<int16_t>(b)) != mont_reduce(a * b)) return false;
  return true;
}
static_assert(check_fqmul());

template <int D>
constexpr bool check_compress() {
  for (int32_t x = 0; x < kQ; ++x) {
    const int64_t want = ((int64_t(x) << D) * 2 + kQ) / (2 * kQ) % (1 << D);  // round half up
    if (compress<D>(static_cast<int16_t>(x)) != want) return false;
  }
  return true;
}
static_assert(check_compress<1>() && check_compress<4>() && check_compress<10>());

constexpr int32_t pow_mod(int32_t base, int32_t exp) {
  int64_t r = 1, b = base % kQ;
  while (exp > 0) {
    if (exp & 1) r = r * b % kQ;
    b = b * b % kQ;
    exp >>= 1;
  }
  return static_cast<int32_t>(r);
}

constexpr int bit_reverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// The NTT's twiddle factors zeta^BitRev7(i) with zeta = 17, a primitive 256th
// root of unity mod q, in Montgomery form.
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = to_montgomery(pow_mod(17, bit_reverse7(i)));
  return z;
}();

// The moduli X^2 - zeta^(2 BitRev7(i) + 1) of the 128 degree-one products.
constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = to_montgomery(pow_mod(17, 2 * bit_reverse7(i) + 1));
  return g;
}();

// Final factor of the inverse NTT: 128^-1, times 2^16 twice, once to undo the
// 2^-16 the Montgomery products of the NTT-domain multiplication left behind
// and once for the Montgomery product that applies this factor.
constexpr int16_t kInvNttScale = [] {
  const int32_t r2 = pow_mod(65536 % kQ, 2);
  const int32_t v = static_cast<int32_t>(int64_t(r2) * pow_mod(128, kQ - 2) % kQ);
  return static_cast<int16_t>(v > kQ / 2 ? v - kQ : v);
}();

// One layer of the forward NTT: butterflies Len apart. Len is a template
// argument so that the compiler sees the distance and vectorises the loop.
template <int Len>
void ntt_layer(Poly& p, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const int16_t zeta = kZetas[k++];
    for (int j = start; j < start + Len; ++j) {
      const int16_t t = fqmul(zeta, p.c[j + Len]);
      p.c[j + Len] = static_cast<int16_t>(p.c[j] - t);
      p.c[j] = static_cast<int16_t>(p.c[j] + t);
    }
  }
}

// One layer of the inverse NTT, optionally reducing the sums.
template <int Len, bool Reduce>
void inverse_ntt_layer(Poly& p, int& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const int16_t zeta = kZetas[k--];
    for (int j = start; j < start + Len; ++j) {
      const int16_t t = p.c[j];
      const int16_t sum = static_cast<int16_t>(t + p.c[j + Len]);
      p.c[j] = Reduce ? barrett_reduce(sum) : sum;
      p.c[j + Len] = fqmul(zeta, static_cast<int16_t>(p.c[j + Len] - t));
    }
  }
}

// D-bit packing of 256 values below 2^D; writes 32 * D bytes.
template <int D>
void pack(const std::array<uint16_t, kN>& v, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t(v[i]) << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
void unpack(const uint8_t* in, std::array<uint16_t, kN>& v) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= uint32_t(*in++) << bits;
      bits += 8;
    }
    v[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// NTT and sums

// Forward NTT (FIPS 203 Algorithm 9). Input |c| < q; each layer adds less
// than q to the magnitude, so seven layers stay below 8q < 2^15. The output
// is reduced to [-(q-1)/2, (q-1)/2].
void ntt(Poly& p) {
  int k = 1;
  ntt_layer<128>(p, k);
  ntt_layer<64>(p, k);
  ntt_layer<32>(p, k);
  ntt_layer<16>(p, k);
  ntt_layer<8>(p, k);
  ntt_layer<4>(p, k);
  ntt_layer<2>(p, k);
  for (auto& x : p.c) x = barrett_reduce(x);
}

// Inverse NTT (FIPS 203 Algorithm 10), including the division by 128 and the
// removal of the 2^-16 factor that ntt_inner_product leaves. Input |c| < q;
// output |c| < q. The sums double their bound each layer, so they are reduced
// only in the third and sixth layers: entering either, every value is below
// 4q, so sums stay below 8q and differences below 8q, inside 16 bits.
void inverse_ntt(Poly& p) {
  int k = 127;
  inverse_ntt_layer<2, false>(p, k);
  inverse_ntt_layer<4, false>(p, k);
  inverse_ntt_layer<8, true>(p, k);
  inverse_ntt_layer<16, false>(p, k);
  inverse_ntt_layer<32, false>(p, k);
  inverse_ntt_layer<64, true>(p, k);
  inverse_ntt_layer<128, false>(p, k);
  for (auto& x : p.c) x = fqmul(x, kInvNttScale);
}

// sum over i of a[i] * b[i] in the NTT domain (FIPS 203 Algorithm 11, summed),
// times 2^-16. Inputs |c| < 2^12; the 32-bit sums stay below q * 2^15 before
// their one Montgomery reduction. Output |c| < q.
void ntt_inner_product(const PolyVec& a, const PolyVec& b, Poly& out) {
  for (int i = 0; i < kN / 2; ++i) {
    int32_t c0 = 0, c1 = 0;
    for (int k = 0; k < kK; ++k) {
      const int32_t a0 = a[k].c[2 * i], a1 = a[k].c[2 * i + 1];
      const int32_t b0 = b[k].c[2 * i], b1 = b[k].c[2 * i + 1];
      c0 += a0 * b0 + int32_t(mont_reduce(a1 * b1)) * kGammas[i];
      c1 += a0 * b1 + a1 * b0;
    }
    out.c[2 * i] = mont_reduce(c0);
    out.c[2 * i + 1] = mont_reduce(c1);
  }
}

void add_to(Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) a.c[i] = static_cast<int16_t>(a.c[i] + b.c[i]);
}

void freeze(Poly& p) {
  for (auto& x : p.c) x = freeze(x);
}

// ---------------------------------------------------------------------------
// Byte encodings (FIPS 203 Algorithms 5 and 6): little-endian bit packing.

// 12-bit encoding of coefficients already in [0, q).
void encode12(const Poly& p, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t a = static_cast<uint16_t>(p.c[2 * i]), b = static_cast<uint16_t>(p.c[2 * i + 1]);
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

void decode12(const uint8_t* in, Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    p.c[2 * i + 1] = static_cast<int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

template <int D>
void compress_encode(const Poly& p, uint8_t* out) {  // p in [0, q)
  std::array<uint16_t, kN> v;
  for (int i = 0; i < kN; ++i) v[i] = compress<D>(p.c[i]);
  pack<D>(v, out);
  wipe(v);
}

template <int D>
void decode_decompress(const uint8_t* in, Poly& p) {
  std::array<uint16_t, kN> v;
  unpack<D>(in, v);
  for (int i = 0; i < kN; ++i) p.c[i] = decompress<D>(v[i]);
  wipe(v);
}

template void compress_encode<10>(const Poly& p, uint8_t* out);
template void compress_encode<4>(const Poly& p, uint8_t* out);
template void decode_decompress<10>(const uint8_t* in, Poly& p);
template void decode_decompress<4>(const uint8_t* in, Poly& p);

}  // namespace tovira::crypto::mlkem768::poly
