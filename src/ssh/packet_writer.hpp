// The sending half of the binary packet protocol (RFC 4253 section 6): frames
// a payload with its length and random padding and protects it with the
// packet protection in force, writing the packet where the caller says. It
// keeps the send sequence number and counts the bytes sent. No I/O: the
// transport writes into its output queue, tests hand the bytes to a
// PacketReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/wire.hpp"
#include "ssh/transport_cipher.hpp"

namespace tovira::ssh {

class PacketWriter {
 public:
  PacketWriter() = default;
  ~PacketWriter();
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Bytes the packet of a payload of `payload_size` bytes takes on the wire.
  size_t packet_size(size_t payload_size) const;
  // Writes the packet of `payload` to `out`, which has room for
  // packet_size(payload.size()) bytes, and counts it. False when padding or
  // protection failed: `out` then holds nothing of use and nothing is counted.
  bool write(wire::ByteView payload, uint8_t* out);

  // The protection of the packets from now on (null: none).
  void set_cipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  bool has_cipher() const { return cipher_ != nullptr; }

  // Sequence number of the next packet.
  uint32_t sequence() const { return seq_; }
  // Strict key exchange: numbering starts again at 0 after NEWKEYS.
  void reset_sequence() { seq_ = 0; }
  // Bytes of the packets written, as they go on the wire.
  uint64_t bytes() const { return bytes_; }
  void reset_bytes() { bytes_ = 0; }

 private:
  // Padding bytes come from a pool of random bytes refilled a few hundred
  // packets at a time, not from a call into the generator per packet.
  bool random_padding(uint8_t* dst, size_t n);

  std::unique_ptr<PacketCipher> cipher_;
  uint32_t seq_ = 0;
  uint64_t bytes_ = 0;
  uint8_t pad_pool_[1024];
  size_t pad_used_ = sizeof pad_pool_;
};

}  // namespace tovira::ssh
