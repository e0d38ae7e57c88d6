// Ed25519 point decoding (RFC 8032, section 5.1.3): whether 32 bytes are the
// compressed encoding of a point on the curve. Public data only, so the
// arithmetic makes no attempt to run in constant time.
#pragma once

#include <array>
#include <cstdint>

namespace tovira::enroll {

// True when the bytes decode to a curve point: the y coordinate (the low 255
// bits, little-endian) is below p = 2^255 - 19, x^2 = (y^2 - 1) / (d y^2 + 1)
// has a root, and the sign bit is not set for x = 0.
bool is_ed25519_point(const std::array<uint8_t, 32>& encoded);

}  // namespace tovira::enroll
