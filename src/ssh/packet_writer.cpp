// Framing and protection of sent packets.
#include "ssh/packet_writer.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace tovira::ssh {

namespace {

struct Layout {
  size_t padding;
  size_t packet_length;  // the length field's value: padding length byte, payload, padding
  size_t total;          // length field, packet and tag
};

// At least 4 bytes of padding make the encrypted part a whole number of
// cipher blocks (the length field counts in, unless the mode keeps it apart).
Layout layout(const PacketCipher* cipher, size_t payload_size) {
  const size_t bs = cipher ? cipher->block_size() : 8;
  const bool excluded = cipher && cipher->length_excluded();
  const size_t tag = cipher ? cipher->tag_size() : 0;
  const size_t unpadded = 1 + payload_size + (excluded ? 0 : 4);
  size_t pad = bs - unpadded % bs;
  if (pad < 4) pad += bs;
  const size_t plen = 1 + payload_size + pad;
  return {pad, plen, 4 + plen + tag};
}

}  // namespace

PacketWriter::~PacketWriter() { wire::secure_zero(pad_pool_, sizeof pad_pool_); }

size_t PacketWriter::packet_size(size_t payload_size) const { return layout(cipher_.get(), payload_size).total; }

bool PacketWriter::write(wire::ByteView payload, uint8_t* p) {
  const Layout l = layout(cipher_.get(), payload.size());
  wire::put_be32(p, static_cast<uint32_t>(l.packet_length));
  p[4] = uint8_t(l.padding);
  if (!random_padding(p + 5 + payload.size(), l.padding)) return false;
  if (cipher_) {
    // The cipher reads the payload from the caller's buffer as it encrypts.
    if (!cipher_->seal(p, 4 + l.packet_length, seq_, payload.data())) return false;
  } else if (!payload.empty()) {
    std::memcpy(p + 5, payload.data(), payload.size());
  }
  seq_++;
  bytes_ += l.total;
  return true;
}

bool PacketWriter::random_padding(uint8_t* dst, size_t n) {
  if (pad_used_ + n > sizeof pad_pool_) {
    if (RAND_bytes(pad_pool_, sizeof pad_pool_) != 1) return false;
    pad_used_ = 0;
  }
  std::memcpy(dst, pad_pool_ + pad_used_, n);
  pad_used_ += n;
  return true;
}

}  // namespace tovira::ssh
