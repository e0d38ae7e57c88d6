// The AI proxy's chunked request-body decoder: it must never crash, never
// give more body than its limit, and reach the same outcome whether the bytes
// come at once or split into two reads (the first input byte picks the split).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "aiproxy/framing.hpp"

namespace {

using tovira::aiproxy::ChunkedDecoder;

struct Outcome {
  ChunkedDecoder::Status status;
  std::string body;
  size_t used;
};

Outcome decode(std::string_view wire, size_t split) {
  ChunkedDecoder decoder(4096);
  Outcome out{ChunkedDecoder::Status::NeedMore, {}, 0};
  for (std::string_view piece : {wire.substr(0, split), wire.substr(split)}) {
    if (out.status != ChunkedDecoder::Status::NeedMore) break;
    size_t used = 0;
    out.status = decoder.feed(piece, used, out.body);
    if (used > piece.size()) __builtin_trap();
    if (out.status == ChunkedDecoder::Status::NeedMore && used != piece.size()) __builtin_trap();
    out.used += used;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = decode(wire, wire.size());
  const Outcome split = decode(wire, data[0] % (wire.size() + 1));
  if (whole.body.size() > 4096) __builtin_trap();
  if (whole.status != split.status || whole.body != split.body) __builtin_trap();
  if (whole.status == ChunkedDecoder::Status::Done && whole.used != split.used) __builtin_trap();
  return 0;
}
