// ML-KEM-768 (FIPS 203).
//
// Arithmetic is on 16-bit signed coefficients modulo q = 3329. Products are
// reduced with Montgomery reduction (R = 2^16), sums with a Barrett step; the
// twiddle factors are kept multiplied by R so that a Montgomery product with
// them is an exact modular product. The bounds that keep every intermediate
// inside 16 (coefficients) or 32 (products) bits are noted where they matter.
//
// Constant time: nothing branches on or indexes memory with secret values.
// The only data-dependent loop is the rejection sampling of the public matrix,
// which depends on the public seed rho alone.
#include "crypto/mlkem768.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <initializer_list>

namespace tovira::crypto::mlkem768 {
namespace {

using wire::ByteView;
using wire::Bytes;

constexpr int kK = 3;
constexpr int kN = 256;
constexpr int16_t kQ = 3329;
constexpr size_t kPolyBytes = 384;             // 256 coefficients of 12 bits
constexpr size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kU_Bytes = kK * 320;          // du = 10: 256 * 10 / 8 per polynomial
constexpr size_t kV_Bytes = 128;               // dv = 4
constexpr size_t kPrfBytes = 64 * 2;           // eta = 2
constexpr size_t kShake128Rate = 168;

static_assert(kVecBytes + 32 == kEncapsKeyBytes);
static_assert(kU_Bytes + kV_Bytes == kCiphertextBytes);
static_assert(kVecBytes + kEncapsKeyBytes + 32 + 32 == kDecapsKeyBytes);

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

// x * 2^16 mod q, as the representative in [-(q-1)/2, (q-1)/2].
constexpr int16_t to_montgomery(int32_t x) {
  int32_t r = static_cast<int32_t>((int64_t(x) << 16) % kQ);
  if (r > kQ / 2) r -= kQ;
  return static_cast<int16_t>(r);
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

// 2^32 mod q: a Montgomery product with it multiplies by 2^16.
constexpr int16_t kMontR2 = to_montgomery(65536 % kQ);

// ---------------------------------------------------------------------------
// Compression: Compress_d(x) = round(2^d x / q) mod 2^d and its inverse
// Decompress_d(y) = round(q y / 2^d). The division by q is a multiplication
// by a fixed-point reciprocal, exact for every input (checked below), so it
// costs the same for every x.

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

template <int D>
constexpr bool check_compress() {
  for (int32_t x = 0; x < kQ; ++x) {
    const int64_t want = ((int64_t(x) << D) * 2 + kQ) / (2 * kQ) % (1 << D);  // round half up
    if (compress<D>(static_cast<int16_t>(x)) != want) return false;
  }
  return true;
}
static_assert(check_compress<1>() && check_compress<4>() && check_compress<10>());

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

// ---------------------------------------------------------------------------
// Hash functions from libcrypto

struct Digests {
  EVP_MD* sha3_256;
  EVP_MD* sha3_512;
  EVP_MD* shake128;
  EVP_MD* shake256;
};

const Digests& digests() {
  static const Digests d{EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
                         EVP_MD_fetch(nullptr, "SHAKE128", nullptr), EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
  return d;
}

// One digest context reused for every hash of an operation. A failure is
// sticky: the operation checks ok() once at the end.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr) {}
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  bool ok() const { return ok_; }

  // Hashes the concatenation of parts into out (len bytes). For the fixed
  // functions len must be their digest length.
  void run(const EVP_MD* md, bool xof, std::initializer_list<ByteView> parts, uint8_t* out, size_t len) {
    if (!ok_ || md == nullptr) {
      fail(out, len);
      return;
    }
    bool good = EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
    for (ByteView p : parts) good = good && EVP_DigestUpdate(ctx_, p.data(), p.size()) == 1;
    if (xof) {
      good = good && EVP_DigestFinalXOF(ctx_, out, len) == 1;
    } else {
      unsigned int n = 0;
      good = good && EVP_DigestFinal_ex(ctx_, out, &n) == 1 && n == len;
    }
    if (!good) fail(out, len);
  }

  // H = SHA3-256, G = SHA3-512, J = SHAKE256 to 32 bytes.
  void H(ByteView in, uint8_t out[32]) { run(digests().sha3_256, false, {in}, out, 32); }
  void G(ByteView a, ByteView b, uint8_t out[64]) { run(digests().sha3_512, false, {a, b}, out, 64); }
  void J(ByteView a, ByteView b, uint8_t out[32]) { run(digests().shake256, true, {a, b}, out, 32); }
  // PRF_eta(s, n) = SHAKE256(s || n) to 64 * eta bytes.
  void prf(ByteView s, uint8_t n, uint8_t out[kPrfBytes]) {
    const uint8_t nb[1] = {n};
    run(digests().shake256, true, {s, ByteView(nb)}, out, kPrfBytes);
  }
  void xof128(ByteView seed, uint8_t b0, uint8_t b1, uint8_t* out, size_t len) {
    const uint8_t idx[2] = {b0, b1};
    run(digests().shake128, true, {seed, ByteView(idx)}, out, len);
  }

 private:
  void fail(uint8_t* out, size_t len) {
    ok_ = false;
    std::memset(out, 0, len);
  }

  EVP_MD_CTX* ctx_;
  bool ok_;
};

// ---------------------------------------------------------------------------
// Sampling

// Rejection sampling of 12-bit candidates below q (FIPS 203 Algorithm 7),
// continuing at *pos in buf and at *n in p.
void take_uniform(const uint8_t* buf, size_t len, size_t* pos, int* n, Poly& p) {
  while (*n < kN && *pos + 3 <= len) {
    const uint8_t* b = buf + *pos;
    *pos += 3;
    const uint16_t d1 = static_cast<uint16_t>(b[0] | ((b[1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((b[1] >> 4) | (b[2] << 4));
    if (d1 < kQ) p.c[(*n)++] = static_cast<int16_t>(d1);
    if (d2 < kQ && *n < kN) p.c[(*n)++] = static_cast<int16_t>(d2);
  }
}

// SampleNTT(rho || b0 || b1). OpenSSL 3.0 cannot squeeze a SHAKE context a
// second time, so a fixed length is squeezed first (three blocks, enough for
// nearly every seed) and, in the rare case it runs short, a longer output of
// the same stream is squeezed afresh and parsing resumes where it stopped.
// Whether that happens depends on the public seed only.
void sample_ntt(Hasher& h, ByteView rho, uint8_t b0, uint8_t b1, Poly& p) {
  uint8_t buf[3 * kShake128Rate];
  h.xof128(rho, b0, b1, buf, sizeof buf);
  size_t pos = 0;
  int n = 0;
  take_uniform(buf, sizeof buf, &pos, &n, p);
  size_t len = sizeof buf;
  while (n < kN && h.ok()) {
    len *= 2;
    Bytes more(len);
    h.xof128(rho, b0, b1, more.data(), len);
    take_uniform(more.data(), len, &pos, &n, p);
  }
  if (!h.ok()) p.c.fill(0);
}

// The matrix A (entry i, j from rho || j || i), or its transpose.
void expand_matrix(Hasher& h, ByteView rho, bool transposed, Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      const uint8_t row = static_cast<uint8_t>(i), col = static_cast<uint8_t>(j);
      if (transposed)
        sample_ntt(h, rho, row, col, a[i][j]);
      else
        sample_ntt(h, rho, col, row, a[i][j]);
    }
}

// Centred binomial distribution with eta = 2 (FIPS 203 Algorithm 8): each
// coefficient is (b0 + b1) - (b2 + b3) of four consecutive bits.
void sample_cbd2(const uint8_t in[kPrfBytes], Poly& p) {
  for (int w = 0; w < kN / 8; ++w) {
    const uint8_t* b = in + 4 * w;
    const uint32_t t = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const int16_t x = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * w + j] = static_cast<int16_t>(x - y);
    }
  }
}

void sample_noise(Hasher& h, ByteView seed, uint8_t n, Poly& p) {
  uint8_t buf[kPrfBytes];
  h.prf(seed, n, buf);
  sample_cbd2(buf, p);
  wipe(buf);
}

// ---------------------------------------------------------------------------
// K-PKE (FIPS 203 Algorithms 13 to 15)

// K-PKE.KeyGen: writes ek_pke (kEncapsKeyBytes) and dk_pke (kVecBytes).
void pke_keygen(Hasher& h, const uint8_t d[32], uint8_t* ek, uint8_t* dk) {
  uint8_t seeds[64];  // rho || sigma
  const uint8_t k_byte[1] = {kK};
  h.G(ByteView(d, 32), ByteView(k_byte), seeds);
  const ByteView rho(seeds, 32), sigma(seeds + 32, 32);

  Matrix a;
  expand_matrix(h, rho, false, a);
  PolyVec s, e;
  uint8_t n = 0;
  for (auto& p : s) sample_noise(h, sigma, n++, p);
  for (auto& p : e) sample_noise(h, sigma, n++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly t;
    ntt_inner_product(a[i], s, t);
    for (auto& x : t.c) x = fqmul(x, kMontR2);  // undo the product's 2^-16
    add_to(t, e[i]);
    freeze(t);
    encode12(t, ek + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho.data(), 32);
  for (int i = 0; i < kK; ++i) {
    freeze(s[i]);
    encode12(s[i], dk + i * kPolyBytes);
  }
  wipe(s);
  wipe(e);
  wipe(seeds);
}

// K-PKE.Encrypt of the 32-byte message m with randomness r under ek_pke.
// The key's coefficients must be below 2^12 (any 12-bit decoding is).
void pke_encrypt(Hasher& h, const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) decode12(ek + i * kPolyBytes, t[i]);
  Matrix at;
  expand_matrix(h, ByteView(ek + kVecBytes, 32), true, at);

  const ByteView seed(r, 32);
  PolyVec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y) sample_noise(h, seed, n++, p);
  for (auto& p : e1) sample_noise(h, seed, n++, p);
  sample_noise(h, seed, n++, e2);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u;
    ntt_inner_product(at[i], y, u);
    inverse_ntt(u);
    add_to(u, e1[i]);
    freeze(u);
    compress_encode<10>(u, c + i * 320);
    wipe(u);
  }

  Poly v, mu;
  ntt_inner_product(t, y, v);
  inverse_ntt(v);
  add_to(v, e2);
  for (int i = 0; i < kN; ++i) {
    const int16_t bit = static_cast<int16_t>((m[i / 8] >> (i % 8)) & 1);
    mu.c[i] = static_cast<int16_t>(-bit & ((kQ + 1) / 2));  // Decompress_1
  }
  add_to(v, mu);
  freeze(v);
  compress_encode<4>(v, c + kU_Bytes);
  wipe(v);
  wipe(mu);
  wipe(y);
  wipe(e1);
  wipe(e2);
}

// K-PKE.Decrypt: the 32-byte message of ciphertext c under dk_pke.
void pke_decrypt(const uint8_t* dk, const uint8_t* c, uint8_t m[32]) {
  PolyVec u, s;
  for (int i = 0; i < kK; ++i) {
    decode_decompress<10>(c + i * 320, u[i]);
    ntt(u[i]);
    decode12(dk + i * kPolyBytes, s[i]);
  }
  Poly w, v;
  ntt_inner_product(s, u, w);
  inverse_ntt(w);
  decode_decompress<4>(c + kU_Bytes, v);
  for (int i = 0; i < kN; ++i) w.c[i] = static_cast<int16_t>(v.c[i] - w.c[i]);
  freeze(w);
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; ++i) m[i / 8] |= static_cast<uint8_t>(compress<1>(w.c[i]) << (i % 8));
  wipe(s);
  wipe(w);
}

// ---------------------------------------------------------------------------
// Checks and helpers

Status check_length(ByteView v, size_t want, const char* what) {
  if (v.size() != want) return Error(fmt::format("ML-KEM-768 {}: {} bytes, expected {}", what, v.size(), want));
  return ok_status();
}

Error hash_failure() { return Error("ML-KEM-768: SHA-3 hashing in libcrypto failed"); }

// Keeps the compiler from turning mask arithmetic back into a branch.
inline uint8_t value_barrier(uint8_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

// 0xff when a and b (len bytes) are equal, else 0, in constant time.
uint8_t equal_mask(const uint8_t* a, const uint8_t* b, size_t len) {
  uint32_t acc = 0;
  for (size_t i = 0; i < len; ++i) acc |= uint32_t(a[i] ^ b[i]);
  const uint32_t equal = (acc - 1) >> 31;  // acc < 256, so 1 exactly when acc == 0
  return value_barrier(static_cast<uint8_t>(-equal));
}

Result<Encapsulation> encapsulate_checked(ByteView ek, const uint8_t m[32]) {
  Hasher h;
  uint8_t hek[32], kr[64];  // H(ek); K || r
  h.H(ek, hek);
  h.G(ByteView(m, 32), ByteView(hek), kr);
  Encapsulation out{Bytes(kCiphertextBytes), SecretBytes(kSharedSecretBytes)};
  pke_encrypt(h, ek.data(), m, kr + 32, out.ciphertext.data());
  std::memcpy(out.shared_secret.data(), kr, 32);
  wipe(kr);
  if (!h.ok()) return hash_failure();
  return out;
}

}  // namespace

Status check_encaps_key(ByteView ek) {
  TV_CHECK(check_length(ek, kEncapsKeyBytes, "encapsulation key"));
  // The key is public, so an early exit here leaks nothing.
  Poly p;
  for (int i = 0; i < kK; ++i) {
    decode12(ek.data() + i * kPolyBytes, p);
    for (int16_t x : p.c)
      if (x >= kQ) return Error("ML-KEM-768 encapsulation key: coefficient not reduced modulo 3329");
  }
  return ok_status();
}

Status check_decaps_key(ByteView dk) {
  TV_CHECK(check_length(dk, kDecapsKeyBytes, "decapsulation key"));
  Hasher h;
  uint8_t hek[32];
  h.H(dk.subspan(kVecBytes, kEncapsKeyBytes), hek);
  if (!h.ok()) return hash_failure();
  if (equal_mask(hek, dk.data() + kVecBytes + kEncapsKeyBytes, 32) != 0xff)
    return Error("ML-KEM-768 decapsulation key: stored hash does not match its encapsulation key");
  return ok_status();
}

Result<KeyPair> key_pair_from_seeds(ByteView d, ByteView z) {
  TV_CHECK(check_length(d, kSeedBytes, "seed d"));
  TV_CHECK(check_length(z, kSeedBytes, "seed z"));
  KeyPair kp{Bytes(kEncapsKeyBytes), SecretBytes(kDecapsKeyBytes)};
  Hasher h;
  uint8_t* dk = kp.decaps_key.data();
  pke_keygen(h, d.data(), kp.encaps_key.data(), dk);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kVecBytes, kp.encaps_key.data(), kEncapsKeyBytes);
  h.H(kp.encaps_key, dk + kVecBytes + kEncapsKeyBytes);
  std::memcpy(dk + kVecBytes + kEncapsKeyBytes + 32, z.data(), 32);
  if (!h.ok()) return hash_failure();
  return kp;
}

Result<KeyPair> generate_key_pair() {
  uint8_t seeds[64];
  if (RAND_priv_bytes(seeds, sizeof seeds) != 1) return Error("ML-KEM-768: random generator failed");
  auto kp = key_pair_from_seeds(ByteView(seeds, 32), ByteView(seeds + 32, 32));
  wipe(seeds);
  return kp;
}

Result<Encapsulation> encapsulate_with_message(ByteView ek, ByteView m) {
  TV_CHECK(check_length(m, kSeedBytes, "message"));
  TV_CHECK(check_encaps_key(ek));
  return encapsulate_checked(ek, m.data());
}

Result<Encapsulation> encapsulate(ByteView ek) {
  TV_CHECK(check_encaps_key(ek));
  uint8_t m[32];
  if (RAND_priv_bytes(m, sizeof m) != 1) return Error("ML-KEM-768: random generator failed");
  auto out = encapsulate_checked(ek, m);
  wipe(m);
  return out;
}

Result<SecretBytes> decapsulate(ByteView dk, ByteView ciphertext) {
  TV_CHECK(check_length(ciphertext, kCiphertextBytes, "ciphertext"));
  TV_CHECK(check_decaps_key(dk));
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk_pke + kVecBytes;
  const uint8_t* hek = ek + kEncapsKeyBytes;
  const uint8_t* z = hek + 32;

  Hasher h;
  uint8_t m[32], kr[64], rejected[32];
  pke_decrypt(dk_pke, ciphertext.data(), m);
  h.G(ByteView(m, 32), ByteView(hek, 32), kr);
  h.J(ByteView(z, 32), ciphertext, rejected);
  std::array<uint8_t, kCiphertextBytes> again;
  pke_encrypt(h, ek, m, kr + 32, again.data());

  // Keep K' when the ciphertext re-encrypts to itself, else J(z || c).
  const uint8_t keep = equal_mask(ciphertext.data(), again.data(), kCiphertextBytes);
  SecretBytes out(kSharedSecretBytes);
  for (size_t i = 0; i < kSharedSecretBytes; ++i)
    out.data()[i] = static_cast<uint8_t>((kr[i] & keep) | (rejected[i] & static_cast<uint8_t>(~keep)));
  wipe(m);
  wipe(kr);
  wipe(rejected);
  wipe(again);
  if (!h.ok()) return hash_failure();
  return out;
}

}  // namespace tovira::crypto::mlkem768
