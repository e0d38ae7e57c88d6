// Ciphers and MACs of the binary packet protocol: chacha20-poly1305@openssh.com,
// aes256-gcm@openssh.com (RFC 5647 as OpenSSH defines it), AES-CTR (RFC 4344)
// with HMAC-SHA2 (RFC 6668) in the plain and encrypt-then-MAC forms.
#include "ssh/transport_cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

namespace tovira::ssh {

namespace {

// Entries are in preference order: default_ciphers() lists them as they stand here. make() picks
// the mode by exact name and picks the CTR variant by key length alone, so each CTR entry's key
// length must be 32, 24 or 16. ChaCha's 64-byte key holds two 32-byte keys.
const CipherSpec kCiphers[] = {
    {"chacha20-poly1305@openssh.com", 64, 0, 8, true},
    {"aes256-gcm@openssh.com", 32, 12, 16, true},
    {"aes256-ctr", 32, 16, 16, false},
    {"aes192-ctr", 24, 16, 16, false},
    {"aes128-ctr", 16, 16, 16, false},
};

// make() hashes with SHA512 when key_len is 64 and with SHA256 for any other length, so a new
// entry's key length decides its digest. The last field selects encrypt-then-MAC.
const MacSpec kMacs[] = {
    {"hmac-sha2-512-etm@openssh.com", 64, 64, true},
    {"hmac-sha2-256-etm@openssh.com", 32, 32, true},
    {"hmac-sha2-512", 64, 64, false},
    {"hmac-sha2-256", 32, 32, false},
};

// make() sets the mode from the cipher name. Only Ctr uses a separate MAC from kMacs; Gcm and
// ChaCha produce their own 16-byte tag.
enum class Mode { Ctr, Gcm, ChaCha };

using wire::be32;
using wire::put_be32;

// The 16-byte IV OpenSSL's ChaCha20 takes: a 32-bit little-endian block
// counter and 96 bits of nonce. The OpenSSH construction uses a 64-bit
// counter and the 64-bit big-endian sequence number as nonce, which maps onto
// it as counter || 0000 || 0000 || seq.
void chacha_iv(uint8_t iv[16], uint32_t counter, uint32_t seq) {
  // Example: counter 0 and seq 3 give bytes 00 00 00 00, then eight zero bytes, then 00 00 00 03.
  iv[0] = uint8_t(counter);
  iv[1] = uint8_t(counter >> 8);
  iv[2] = uint8_t(counter >> 16);
  iv[3] = uint8_t(counter >> 24);
  std::memset(iv + 4, 0, 8);
  put_be32(iv + 12, seq);
}

// One GCM operation on an initialised context: IV, AAD, data in place, tag.
bool gcm_crypt(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* iv, const uint8_t* aad, size_t aad_len, uint8_t* data,
               size_t n, uint8_t* tag) {
  int outl = 0;
  uint8_t fin[16];
  // The key and cipher stay as they are; only the IV changes, and -1 keeps the direction chosen at
  // set-up.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  if (aad_len && EVP_CipherUpdate(ctx, nullptr, &outl, aad, static_cast<int>(aad_len)) != 1) return false;
  if (n && (EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(n)) != 1 || size_t(outl) != n)) return false;
  // Encrypting reads the tag after the final step. Decrypting must set the expected tag before the
  // final step, which then fails on a mismatch. GCM gives no final bytes, so fin only satisfies
  // the call.
  if (encrypt) return EVP_CipherFinal_ex(ctx, fin, &outl) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 && EVP_CipherFinal_ex(ctx, fin, &outl) == 1;
}

// The fetch uses the default library context and returns nullptr when the algorithm is
// unavailable. make() keeps the result in function-local statics, so each name is fetched once per
// process.
EVP_MAC* fetch_mac(const char* name) {
  return EVP_MAC_fetch(nullptr, name, nullptr);
}

}  // namespace

// Holds the per-direction state behind PacketCipher. mac_ctx does HMAC in Ctr mode and Poly1305 in
// ChaCha mode. hdr is set only for ChaCha and gcm_iv is used only for Gcm. mac is non-null only in
// Ctr mode, which is why tag_size() and length_excluded() read it only there.
struct PacketCipher::State {
  Mode mode = Mode::Ctr;
  bool encrypt = false;
  const CipherSpec* cipher = nullptr;
  const MacSpec* mac = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  EVP_CIPHER_CTX* hdr = nullptr;  // ChaCha20 length key
  EVP_MAC_CTX* mac_ctx = nullptr;
  wire::Bytes mac_key;
  uint8_t gcm_iv[12] = {};
  bool first_block_clear = false;  // plain CTR: first block already decrypted by peek_length

  // The free functions accept nullptr, so a State left half-built by a failed make() is released
  // the same way. Key copies are wiped.
  ~State() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_CTX_free(hdr);
    EVP_MAC_CTX_free(mac_ctx);
    wire::secure_zero(mac_key);
    wire::secure_zero(gcm_iv, sizeof gcm_iv);
  }

  // Zero-length input returns true without calling OpenSSL. The stream modes used here return
  // exactly n bytes, so any other count is treated as failure.
  bool crypt(EVP_CIPHER_CTX* c, uint8_t* out, const uint8_t* in, size_t n) {
    int outl = 0;
    return n == 0 || (EVP_CipherUpdate(c, out, &outl, in, static_cast<int>(n)) == 1 && size_t(outl) == n);
  }

  // Encrypts packet[from, length) with `c`, taking the payload bytes
  // packet[5, 5 + n) from `payload` (in place when it points there).
  bool crypt_packet(EVP_CIPHER_CTX* c, uint8_t* packet, size_t from, size_t length, const uint8_t* payload) {
    uint8_t* dst = packet + 5;
    if (payload == dst) return crypt(c, packet + from, packet + from, length - from);
    // Layout: 4-byte length, padding length byte, payload, padding. Example: length 32 and padding
    // 10 give payload [5,22) and padding [22,32). The three stream calls produce the same
    // keystream as a single call over the assembled packet.
    size_t n = length - 5 - packet[4];
    return crypt(c, packet + from, packet + from, 5 - from) && crypt(c, dst, payload, n) &&
           crypt(c, dst + n, dst + n, length - 5 - n);
  }

  // HMAC over seq || data into out; the payload part of the data as in crypt_packet().
  bool hmac(uint32_t seq, const uint8_t* data, size_t n, uint8_t* out, const uint8_t* payload = nullptr) {
    uint8_t s[4];
    put_be32(s, seq);
    size_t outl = 0;
    // A NULL key re-initialises the context with the key it already holds.
    bool ok = EVP_MAC_init(mac_ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_ctx, s, 4) == 1;
    // When the payload is held separately, the MAC covers header, payload and padding in that
    // order. This equals the MAC over the assembled packet.
    if (payload && payload != data + 5) {
      size_t body = n - 5 - data[4];
      ok = ok && EVP_MAC_update(mac_ctx, data, 5) == 1 && EVP_MAC_update(mac_ctx, payload, body) == 1 &&
           EVP_MAC_update(mac_ctx, data + 5 + body, n - 5 - body) == 1;
    } else {
      ok = ok && EVP_MAC_update(mac_ctx, data, n) == 1;
    }
    return ok && EVP_MAC_final(mac_ctx, out, &outl, mac->tag_len) == 1 && outl == mac->tag_len;
  }

  // Starts the main ChaCha20 stream of packet `seq` at block 0 and takes the
  // Poly1305 key from that block; the stream then stands at block 1, where
  // the packet's own encryption begins, so one set-up serves both.
  bool chacha_start(uint32_t seq, uint8_t poly_key[32]) {
    // Encrypting 64 zero bytes yields keystream block 0. Its first 32 bytes are the Poly1305 key;
    // the rest is discarded and wiped.
    uint8_t iv[16], block[64];
    static const uint8_t zero[64] = {};
    chacha_iv(iv, 0, seq);
    bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1 && crypt(ctx, block, zero, 64);
    std::memcpy(poly_key, block, 32);
    wire::secure_zero(block, sizeof block);
    return ok;
  }

  // Re-initialises mac_ctx with this packet's one-time key, so no key carries over between
  // packets.
  bool poly1305(const uint8_t key[32], const uint8_t* data, size_t n, uint8_t out[16]) {
    size_t outl = 0;
    return EVP_MAC_init(mac_ctx, key, 32, nullptr) == 1 && EVP_MAC_update(mac_ctx, data, n) == 1 &&
           EVP_MAC_final(mac_ctx, out, &outl, 16) == 1 && outl == 16;
  }

  // GCM encryption of a packet: the length field as additional data, the
  // rest encrypted (payload as in crypt_packet()), then the tag.
  bool gcm_seal(uint8_t* packet, size_t length, const uint8_t* payload, uint8_t* tag) {
    // The 4-byte length goes in as additional data (output pointer null) and stays in clear.
    // Encryption then starts at offset 4.
    int outl = 0;
    uint8_t fin[16];
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, gcm_iv, -1) == 1 &&
           EVP_CipherUpdate(ctx, nullptr, &outl, packet, 4) == 1 && crypt_packet(ctx, packet, 4, length, payload) &&
           EVP_CipherFinal_ex(ctx, fin, &outl) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  }

  // Increments bytes 4..11 as a big-endian counter; bytes 0..3 never change. Example: …00 ff
  // becomes …01 00. open() and seal() call it even when they fail.
  void next_gcm_iv() {
    for (int i = 11; i >= 4; --i)
      if (++gcm_iv[i] != 0) break;
  }
};

// Exact, case-sensitive match; returns nullptr for unknown names.
const CipherSpec* find_cipher(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

const MacSpec* find_mac(std::string_view name) {
  for (const auto& m : kMacs)
    if (m.name == name) return &m;
  return nullptr;
}

std::vector<std::string> default_ciphers() {
  std::vector<std::string> out;
  for (const auto& c : kCiphers) out.emplace_back(c.name);
  return out;
}

std::vector<std::string> default_macs() {
  std::vector<std::string> out;
  for (const auto& m : kMacs) out.emplace_back(m.name);
  return out;
}

// One-shot AES-256-GCM on a fresh context, which is freed on every path. The tag is 16 bytes:
// written when encrypting, checked when decrypting. An empty aad is skipped inside gcm_crypt().
bool aes256_gcm(bool encrypt, wire::ByteView key, wire::ByteView iv, wire::ByteView aad, uint8_t* data, size_t n,
                uint8_t* tag) {
  if (key.size() != 32 || iv.size() != 12) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int enc = encrypt ? 1 : 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc) == 1 &&
            gcm_crypt(ctx, encrypt, iv.data(), aad.data(), aad.size(), data, n, tag);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

PacketCipher::PacketCipher(std::unique_ptr<State> s) : s_(std::move(s)) {}
PacketCipher::~PacketCipher() = default;

Result<std::unique_ptr<PacketCipher>> PacketCipher::make(std::string_view cipher, std::string_view mac, bool encrypt,
                                                         wire::ByteView key, wire::ByteView iv,
                                                         wire::ByteView mac_key) {
  auto s = std::make_unique<State>();
  s->encrypt = encrypt;
  s->cipher = find_cipher(cipher);
  if (!s->cipher) return Error("unknown cipher " + std::string(cipher));
  // The IV may be longer than needed; only the first iv_len bytes are read. ChaCha needs none.
  if (key.size() != s->cipher->key_len || iv.size() < s->cipher->iv_len) return Error("cipher key of the wrong size");
  int enc = encrypt ? 1 : 0;
  s->ctx = EVP_CIPHER_CTX_new();
  if (!s->ctx) return Error("cipher allocation failed");
  bool ok = true;
  // The mac argument and mac_key are ignored in the ChaCha and Gcm modes.
  if (s->cipher->name == "chacha20-poly1305@openssh.com") {
    s->mode = Mode::ChaCha;
    s->hdr = EVP_CIPHER_CTX_new();
    uint8_t iv0[16] = {};
    // The first 32 key bytes drive the packet stream and the last 32 drive the length field. The
    // zero IV is a placeholder, since every packet sets its own.
    ok = s->hdr && EVP_CipherInit_ex(s->ctx, EVP_chacha20(), nullptr, key.data(), iv0, enc) == 1 &&
         EVP_CipherInit_ex(s->hdr, EVP_chacha20(), nullptr, key.data() + 32, iv0, enc) == 1;
    static EVP_MAC* poly = fetch_mac("POLY1305");
    s->mac_ctx = poly ? EVP_MAC_CTX_new(poly) : nullptr;
    ok = ok && s->mac_ctx;
  } else if (s->cipher->name == "aes256-gcm@openssh.com") {
    s->mode = Mode::Gcm;
    std::memcpy(s->gcm_iv, iv.data(), 12);
    ok = EVP_CipherInit_ex(s->ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(s->ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_CipherInit_ex(s->ctx, nullptr, nullptr, key.data(), s->gcm_iv, enc) == 1;
  } else {
    s->mode = Mode::Ctr;
    // Example: a 24-byte key selects AES-192-CTR.
    const EVP_CIPHER* c = key.size() == 32 ? EVP_aes_256_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_128_ctr();
    ok = EVP_CipherInit_ex(s->ctx, c, nullptr, key.data(), iv.data(), enc) == 1;
    s->mac = find_mac(mac);
    if (!s->mac) return Error("unknown MAC " + std::string(mac));
    if (mac_key.size() != s->mac->key_len) return Error("MAC key of the wrong size");
    s->mac_key.assign(mac_key.begin(), mac_key.end());
    static EVP_MAC* hmac = fetch_mac("HMAC");
    s->mac_ctx = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    if (s->mac_ctx) {
      char digest[16];
      std::strcpy(digest, s->mac->key_len == 64 ? "SHA512" : "SHA256");
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
      // The key is loaded once here. hmac() later re-initialises with a NULL key to reuse it.
      ok = ok && EVP_MAC_CTX_set_params(s->mac_ctx, params) == 1 &&
           EVP_MAC_init(s->mac_ctx, s->mac_key.data(), s->mac_key.size(), nullptr) == 1;
    } else {
      ok = false;
    }
  }
  if (!ok) return Error("cipher set-up failed");
  return std::unique_ptr<PacketCipher>(new PacketCipher(std::move(s)));
}

size_t PacketCipher::block_size() const {
  return s_->cipher->block_size;
}

// The AEAD modes always use 16-byte tags; Ctr takes the MAC's tag length.
size_t PacketCipher::tag_size() const {
  return s_->mode == Mode::Ctr ? s_->mac->tag_len : 16;
}

bool PacketCipher::length_excluded() const {
  return s_->mode != Mode::Ctr || s_->mac->etm;
}

// The number of bytes needed before peek_length(). Plain CTR encrypts the length inside the first
// block, so it needs a whole block (16 for AES); the other modes need only the 4-byte field.
size_t PacketCipher::header_size() const {
  return length_excluded() ? 4 : s_->cipher->block_size;
}

// Returns UINT32_MAX if the cipher fails. ChaCha decrypts a copy and leaves the field encrypted,
// because Poly1305 covers the ciphertext. Plain CTR decrypts the first block in place, advancing
// the stream, and records that. Gcm and EtM read the length in clear.
uint32_t PacketCipher::peek_length(uint8_t* packet, uint32_t seq) {
  State& s = *s_;
  if (s.mode == Mode::ChaCha) {
    uint8_t iv[16], out[4];
    chacha_iv(iv, 0, seq);
    if (EVP_CipherInit_ex(s.hdr, nullptr, nullptr, nullptr, iv, -1) != 1 || !s.crypt(s.hdr, out, packet, 4))
      return UINT32_MAX;
    return be32(out);
  }
  if (s.mode == Mode::Ctr && !s.mac->etm) {
    if (!s.crypt(s.ctx, packet, packet, s.cipher->block_size)) return UINT32_MAX;
    s.first_block_clear = true;
  }
  return be32(packet);
}

// length counts the bytes before the tag, including the 4-byte field; the tag follows directly.
bool PacketCipher::open(uint8_t* packet, size_t length, uint32_t seq) {
  State& s = *s_;
  uint8_t* tag = packet + length;
  switch (s.mode) {
    case Mode::ChaCha: {
      uint8_t expect[16], poly_key[32];
      // The tag is checked before anything is decrypted.
      bool ok = s.chacha_start(seq, poly_key) && s.poly1305(poly_key, packet, length, expect) &&
                CRYPTO_memcmp(expect, tag, 16) == 0;
      wire::secure_zero(poly_key, sizeof poly_key);
      // The length field stays encrypted: peek_length() already gave it.
      return ok && s.crypt(s.ctx, packet + 4, packet + 4, length - 4);
    }
    case Mode::Gcm: {
      bool ok = gcm_crypt(s.ctx, false, s.gcm_iv, packet, 4, packet + 4, length - 4, tag);
      s.next_gcm_iv();
      return ok;
    }
    case Mode::Ctr: {
      uint8_t expect[EVP_MAX_MD_SIZE];
      if (s.mac->etm) {
        if (!s.hmac(seq, packet, length, expect) || CRYPTO_memcmp(expect, tag, s.mac->tag_len) != 0) return false;
        return s.crypt(s.ctx, packet + 4, packet + 4, length - 4);
      }
      // Example: block 16, length 64. peek_length() already decrypted [0,16), so only [16,64) is
      // decrypted here, and the flag resets for the next packet.
      size_t done = s.first_block_clear ? s.cipher->block_size : 0;
      s.first_block_clear = false;
      if (!s.crypt(s.ctx, packet + done, packet + done, length - done)) return false;
      // Plain MAC covers the decrypted packet, so verification comes after decryption.
      return s.hmac(seq, packet, length, expect) && CRYPTO_memcmp(expect, tag, s.mac->tag_len) == 0;
    }
  }
  return false;
}

bool PacketCipher::seal(uint8_t* packet, size_t length, uint32_t seq) {
  return seal(packet, length, seq, packet + 5);
}

bool PacketCipher::seal(uint8_t* packet, size_t length, uint32_t seq, const uint8_t* payload) {
  State& s = *s_;
  uint8_t* tag = packet + length;
  // Rejects a padding length that would run past the packet.
  if (length < 5 || size_t(packet[4]) + 5 > length) return false;
  switch (s.mode) {
    case Mode::ChaCha: {
      uint8_t iv[16];
      chacha_iv(iv, 0, seq);
      // The length is encrypted with the header key at block 0. The main stream then encrypts the
      // rest from block 1, and Poly1305 covers all ciphertext, including the encrypted length.
      if (EVP_CipherInit_ex(s.hdr, nullptr, nullptr, nullptr, iv, -1) != 1 || !s.crypt(s.hdr, packet, packet, 4))
        return false;
      uint8_t poly_key[32];
      bool ok = s.chacha_start(seq, poly_key) && s.crypt_packet(s.ctx, packet, 4, length, payload) &&
                s.poly1305(poly_key, packet, length, tag);
      wire::secure_zero(poly_key, sizeof poly_key);
      return ok;
    }
    case Mode::Gcm: {
      bool ok = s.gcm_seal(packet, length, payload, tag);
      s.next_gcm_iv();
      return ok;
    }
    case Mode::Ctr: {
      // Encrypt-then-MAC: the length stays clear and the MAC covers the ciphertext.
      if (s.mac->etm) return s.crypt_packet(s.ctx, packet, 4, length, payload) && s.hmac(seq, packet, length, tag);
      // The MAC is taken over the plaintext first, then the whole packet, length included, is
      // encrypted.
      return s.hmac(seq, packet, length, tag, payload) && s.crypt_packet(s.ctx, packet, 0, length, payload);
    }
  }
  return false;
}

}  // namespace tovira::ssh
