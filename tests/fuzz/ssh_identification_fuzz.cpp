// The lines before the client's first packet, taken out of received bytes
// that arrive in pieces, as the transport does: taking never crashes or reads
// past what it was given, a line it gives lies within the bytes and holds no
// line end or NUL, and it gives the same lines whatever the pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/identification.hpp"

namespace {

namespace ssh = tovira::ssh;
using tovira::wire::ByteView;

// The lines in `input`, the bytes arriving `step` at a time, until the first
// error or the end of the input.
std::vector<std::string> lines(ByteView input, size_t step) {
  std::vector<std::string> out;
  size_t start = 0, arrived = std::min(step, input.size()), scanned = 0;
  for (;;) {
    const ByteView received = input.subspan(start, arrived - start);
    auto got = ssh::take_identification_line(received, scanned);
    if (!got.ok()) return out;
    if (!*got) {
      if (scanned > received.size()) __builtin_trap();
      if (arrived == input.size()) return out;
      arrived = std::min(input.size(), arrived + step);
      continue;
    }
    const auto& line = **got;
    const auto* first = reinterpret_cast<const char*>(received.data());
    if (line.consumed == 0 || line.consumed > received.size() || line.consumed > ssh::kMaxIdentificationLine ||
        line.text.data() != first || line.text.size() >= line.consumed ||
        line.text.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
      __builtin_trap();
    out.emplace_back(line.text);
    start += line.consumed;
    scanned = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 32;
  const ByteView input(data + 1, size - 1);
  if (lines(input, step) != lines(input, input.size() + 1)) __builtin_trap();
  return 0;
}
