// The receiving half of the binary packet protocol (RFC 4253 section 6):
// takes packets one at a time out of a buffer of received bytes, checking the
// length, the MAC or AEAD tag and the padding, and decrypting in place. It
// keeps the receive sequence number and the packet protection in force. No
// I/O: the transport fills the buffer, tests and fuzz targets hand it bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/wire.hpp"
#include "ssh/protocol.hpp"
#include "ssh/transport_cipher.hpp"

namespace tovira::ssh {

class PacketReader {
 public:
  explicit PacketReader(size_t max_packet_length) : max_packet_length_(max_packet_length) {}

  // What next() found.
  struct Step {
    // The payload (message number first), valid while the buffer is; empty
    // when the packet is not all there yet.
    wire::ByteView payload;
    // Bytes of the buffer the packet took (0 until it is complete).
    size_t consumed = 0;
    // When the packet is not complete: the bytes the buffer must hold, from
    // its start, before the next call can go on.
    size_t need = 0;
  };

  // Looks at the `available` bytes at `buffer`, which start where the last
  // complete packet ended. A packet's first block may be decrypted in place
  // on a call that then asks for more, so the caller must keep those bytes as
  // they are (the buffer may move) until the packet completes. Errors are of
  // kind protocol_error (length or padding) or mac_failure, and the reader is
  // of no further use after one.
  Result<Step> next(uint8_t* buffer, size_t available);

  // The protection of the packets from now on (null: none). A packet begun
  // under the previous protection must have been completed.
  void set_cipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  bool has_cipher() const { return cipher_ != nullptr; }
  // Bytes needed before a packet's length can be read.
  size_t header_size() const { return cipher_ ? cipher_->header_size() : 8; }

  // Sequence number of the next packet, and of the last complete one.
  uint32_t sequence() const { return seq_; }
  uint32_t last_sequence() const { return last_seq_; }
  // Strict key exchange: numbering starts again at 0 after NEWKEYS.
  void reset_sequence() { seq_ = 0; }
  // Bytes of complete packets, as they were on the wire.
  uint64_t bytes() const { return bytes_; }
  void reset_bytes() { bytes_ = 0; }

 private:
  size_t max_packet_length_;
  std::unique_ptr<PacketCipher> cipher_;
  std::optional<uint32_t> length_;  // of the packet under way, once read
  uint32_t seq_ = 0, last_seq_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace tovira::ssh
