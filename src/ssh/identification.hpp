// The lines a client sends before its first packet (RFC 4253 section 4.2):
// other lines may come before its identification line, the one that starts
// with "SSH-". A line ends in LF, a CR before it is dropped, and it is at
// most 255 bytes long with its line end. No I/O: the transport hands in what
// it has received, tests and fuzz targets hand in bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/wire.hpp"

namespace tovira::ssh {

// The longest line, its line end included.
inline constexpr size_t kMaxIdentificationLine = 255;

struct IdentificationLine {
  std::string_view text;  // without the line end; points into the bytes handed in
  size_t consumed = 0;    // bytes the line took, line end included
};

// The first line of `received`, or nullopt while its line end has not come.
// The first `scanned` bytes are known to hold no line end; the call sets it
// for the next call on the same line. Errors, of kind bad_version: a line
// longer than 255 bytes, a NUL byte in a line.
Result<std::optional<IdentificationLine>> take_identification_line(wire::ByteView received, size_t& scanned);

}  // namespace tovira::ssh
