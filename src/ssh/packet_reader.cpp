// Framing and checks of received packets.
#include "ssh/packet_reader.hpp"

#include <fmt/format.h>

namespace tovira::ssh {

Result<PacketReader::Step> PacketReader::next(uint8_t* p, size_t available) {
  Step step;
  const size_t head = header_size();
  // `length_` persists across calls, so the first block is decrypted and checked only once per
  // packet.
  if (!length_) {
    if (available < head) {
      step.need = head;
      return step;
    }
    // peek_length() may decrypt the first block in place: it runs once per packet.
    uint32_t len = cipher_ ? cipher_->peek_length(p, seq_) : wire::be32(p);
    size_t bs = cipher_ ? cipher_->block_size() : 8;
    bool excluded = cipher_ && cipher_->length_excluded();
    if (len > max_packet_length_)
      return protocol_error(fmt::format("packet length {} over the limit of {}", len, max_packet_length_));
    // Without a cipher (block size 8), a length of 12 passes because 12 + 4 = 16 is a multiple of
    // 8, while 13 is refused.
    if (len < 5 || (excluded ? len : len + 4) % bs != 0 || size_t(len) + 4 < head)
      return protocol_error(fmt::format("invalid packet length {}", len));
    length_ = len;
  }
  const uint32_t len = *length_;
  const size_t tag = cipher_ ? cipher_->tag_size() : 0;
  // For example, a length of 28 with a 16-byte tag needs 4 + 28 + 16 = 48 bytes.
  const size_t total = 4 + size_t(len) + tag;
  if (available < total) {
    step.need = total;
    return step;
  }
  length_.reset();
  if (cipher_ && !cipher_->open(p, 4 + size_t(len), seq_))
    return Error("message authentication check failed", make_error_code(TransportErrc::mac_failure));
  const uint8_t pad = p[4];
  // An empty payload is refused: length 16 with padding 15 leaves 16 - 15 - 1 = 0 bytes.
  if (pad < 4 || size_t(pad) + 1 >= len) return protocol_error(fmt::format("invalid padding length {}", pad));
  last_seq_ = seq_++;
  bytes_ += total;
  step.consumed = total;
  step.payload = wire::ByteView(p + 5, len - pad - 1);
  return step;
}

}  // namespace tovira::ssh
