/*
 * Finds the first LF-terminated line in the bytes received so far. `scanned` lets the search
 * resume where the last call stopped, so repeated calls on a growing buffer look at each byte
 * once. Lines over the limit or holding a NUL are refused.
 */
#include "ssh/identification.hpp"

#include <cstring>

#include "ssh/protocol.hpp"

namespace tovira::ssh {

namespace {
Error bad_line(std::string text) { return Error(std::move(text), make_error_code(TransportErrc::bad_version)); }
}  // namespace

Result<std::optional<IdentificationLine>> take_identification_line(wire::ByteView received, size_t& scanned) {
  const uint8_t* begin = received.data();
  // Only bytes past `scanned` are searched; with no LF, `scanned` moves to the end, e.g. 100 bytes
  // without LF leave it at 100.
  if (received.size() > scanned) {
    const auto* nl = static_cast<const uint8_t*>(std::memchr(begin + scanned, '\n', received.size() - scanned));
    if (nl) {
      // len counts the LF: "SSH-2.0-x\r\n" gives 11, and text keeps the first 9 bytes once LF and
      // CR are dropped.
      const size_t len = size_t(nl - begin) + 1;
      if (len > kMaxIdentificationLine) return bad_line("identification line longer than 255 bytes");
      std::string_view text(reinterpret_cast<const char*>(begin), len - 1);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.find('\0') != std::string_view::npos) return bad_line("identification line contains a NUL byte");
      return std::optional<IdentificationLine>(IdentificationLine{text, len});
    }
    scanned = received.size();
  }
  // With 255 or more bytes and still no LF, no valid line can follow, so the call fails now
  // instead of waiting for more.
  if (scanned >= kMaxIdentificationLine) return bad_line("identification line longer than 255 bytes");
  return std::optional<IdentificationLine>();
}

}  // namespace tovira::ssh
