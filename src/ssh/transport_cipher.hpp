// Packet protection of one direction of the binary packet protocol: the
// cipher and MAC chosen by a key exchange, applied in place to a packet
// buffer laid out as  uint32 length | padding length | payload | padding | tag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace tovira::ssh {

// Sizes a cipher and MAC need from key derivation.
struct CipherSpec {
  std::string_view name;
  size_t key_len;
  size_t iv_len;
  size_t block_size;
  bool aead;  // integrity built in: no MAC negotiated
};
struct MacSpec {
  std::string_view name;
  size_t key_len;
  size_t tag_len;
  bool etm;
};
const CipherSpec* find_cipher(std::string_view name);
const MacSpec* find_mac(std::string_view name);
std::vector<std::string> default_ciphers();
std::vector<std::string> default_macs();

// AES-256-GCM with a 12-byte IV over `data` in place, as the packet
// protection applies it; the tag is written (encrypt) or checked (decrypt).
bool aes256_gcm(bool encrypt, wire::ByteView key, wire::ByteView iv, wire::ByteView aad, uint8_t* data, size_t n,
                uint8_t* tag);

class PacketCipher {
 public:
  // `mac` is ignored for AEAD ciphers. Keys are copied.
  static Result<std::unique_ptr<PacketCipher>> make(std::string_view cipher, std::string_view mac, bool encrypt,
                                                    wire::ByteView key, wire::ByteView iv, wire::ByteView mac_key);
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  size_t block_size() const;
  size_t tag_size() const;
  // True when the length field is outside the encrypted, block-aligned part
  // (AEAD and encrypt-then-MAC modes).
  bool length_excluded() const;
  // Bytes to read before the packet length is known.
  size_t header_size() const;

  // Receiving: reads the packet length from the first header_size() bytes.
  // May decrypt those bytes in place (plain CTR with MAC).
  uint32_t peek_length(uint8_t* packet, uint32_t seq);
  // Receiving: checks the tag that follows the `length` (4 + packet length)
  // bytes at `packet` and decrypts them in place (the length field itself may
  // stay as received). False on a MAC/tag failure.
  bool open(uint8_t* packet, size_t length, uint32_t seq);
  // Sending: encrypts `length` bytes in place and writes the tag after them.
  bool seal(uint8_t* packet, size_t length, uint32_t seq);
  // Like seal(), with the payload (the bytes after the padding-length byte,
  // up to the padding) read from `payload` instead of the packet buffer: the
  // cipher writes it into the packet as it encrypts, so it is never copied
  // in the clear first. The packet's length, padding-length and padding bytes
  // must be in place.
  bool seal(uint8_t* packet, size_t length, uint32_t seq, const uint8_t* payload);

  struct State;

 private:
  explicit PacketCipher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tovira::ssh
