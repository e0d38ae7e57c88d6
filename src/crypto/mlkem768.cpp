// ML-KEM-768 (FIPS 203): hashing and sampling, K-PKE and the key
// encapsulation, on the polynomial arithmetic of mlkem768_poly.hpp.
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

#include "crypto/mlkem768_poly.hpp"

namespace tovira::crypto::mlkem768 {
namespace {

using namespace poly;
using wire::ByteView;
using wire::Bytes;

constexpr size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kU_Bytes = kK * 320;          // du = 10: 256 * 10 / 8 per polynomial
constexpr size_t kV_Bytes = 128;               // dv = 4
constexpr size_t kPrfBytes = 64 * 2;           // eta = 2
constexpr size_t kShake128Rate = 168;

static_assert(kVecBytes + 32 == kEncapsKeyBytes);
static_assert(kU_Bytes + kV_Bytes == kCiphertextBytes);
static_assert(kVecBytes + kEncapsKeyBytes + 32 + 32 == kDecapsKeyBytes);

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
