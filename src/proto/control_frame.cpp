// The frames that carry the machine-control messages: a 4-byte
// little-endian body length, then the body, with kMaxFrameBody as the limit
// both ways, and the texts of the frame errors.
#include "proto/control.hpp"

#include <fmt/format.h>

#include <limits>

namespace tovira::proto {

std::string ControlFrameError::text() const {
  // TooLarge reports both the announced length and the limit; any other kind prefixes the
  // decoder's own message.
  if (kind == Kind::TooLarge) return fmt::format("frame of {} bytes exceeds the {} byte limit", length, kMaxFrameBody);
  return fmt::format("compact: {}", codec.message());
}

Error wrap_control_frame_error(const ControlFrameError& e) {
  if (e.kind == ControlFrameError::Kind::TooLarge) return Error(e.text());
  // A codec failure keeps the decoder's message as the error and adds the frame text as context.
  return to_error(e.codec).context(e.text());
}

Expected<Bytes, ControlFrameError> frame_body(const Bytes& body) {
  // A body too big even for a 32-bit length is reported with the 32-bit maximum as its length, so
  // the cast below cannot wrap.
  if (body.size() > std::numeric_limits<uint32_t>::max())
    return ControlFrameError::too_large(std::numeric_limits<uint32_t>::max());
  const auto n = static_cast<uint32_t>(body.size());
  if (n > kMaxFrameBody) return ControlFrameError::too_large(n);
  Bytes frame;
  frame.reserve(kFrameHeaderSize + body.size());
  // The length is written little-endian; for example, a 300-byte body gets the header 2C 01 00 00.
  frame.push_back(static_cast<uint8_t>(n));
  frame.push_back(static_cast<uint8_t>(n >> 8));
  frame.push_back(static_cast<uint8_t>(n >> 16));
  frame.push_back(static_cast<uint8_t>(n >> 24));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Expected<Bytes, ControlFrameError> encode_control_request(const ControlRequest& req) {
  return frame_body(encode_control_request_body(req));
}

Expected<Bytes, ControlFrameError> encode_control_reply(const ControlReply& rep) {
  return frame_body(encode_control_reply_body(rep));
}

// The buffer is only inspected, never consumed. An empty result means "wait for more bytes", and
// the caller takes the header and n bytes once a value comes back.
Expected<std::optional<uint32_t>, ControlFrameError> peek_frame(ByteView buffered) {
  if (buffered.size() < kFrameHeaderSize) return std::optional<uint32_t>{};
  const uint32_t n = static_cast<uint32_t>(buffered[0]) | static_cast<uint32_t>(buffered[1]) << 8 |
                     static_cast<uint32_t>(buffered[2]) << 16 | static_cast<uint32_t>(buffered[3]) << 24;
  // The limit is checked before the body arrives, so an oversized length is refused as soon as its
  // four bytes are read.
  if (n > kMaxFrameBody) return ControlFrameError::too_large(n);
  if (buffered.size() - kFrameHeaderSize < n) return std::optional<uint32_t>{};
  return std::optional<uint32_t>(n);
}

}  // namespace tovira::proto
