// Reply bodies from a machine: decoding must never crash, and whatever decodes
// must encode back to a body that decodes to the same reply.
#include <cstddef>
#include <cstdint>

#include "proto/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovira::proto;
  const ByteView input(data, size);
  (void)peek_frame(input);
  auto reply = decode_control_reply(input);
  if (!reply.ok()) {
    (void)wrap_control_frame_error(ControlFrameError::from_decode(reply.error())).alternate();
    return 0;
  }
  (void)fmt_control_reply(*reply);
  const Bytes body = encode_control_reply_body(*reply);
  auto again = decode_control_reply(body);
  if (!again.ok() || !(*again == *reply)) __builtin_trap();
  return 0;
}
