// The compact binary encoding shared with the machines: unsigned LEB128
// varints with per-width limits, zigzag signed integers, length-prefixed texts,
// byte strings and lists, one-byte option tags and varint variant indexes.
// There are no field names, type tags or padding; a value is its fields in
// order. The encoder appends to a caller-owned buffer; the decoder is a cursor
// over a byte range the caller has already cut out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "proto/expected.hpp"

namespace tovira::proto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The most that a decoder reserves ahead of the data backing it.
inline constexpr size_t kMaxReserveAhead = 1'048'576;

enum class DecodeErrorKind { UnexpectedEnd, BadVarint, BadUtf8, BadOptionTag, BadValue };

struct DecodeError {
  DecodeErrorKind kind;
  // The error's whole text; fixed per kind.
  std::string_view message() const;
  bool operator==(const DecodeError&) const = default;
};

// The decoder's message as an error value without causes.
Error to_error(DecodeError e);

template <class T>
using Decoded = Expected<T, DecodeError>;
using DecodeStatus = Decoded<std::monostate>;

inline DecodeError decode_error(DecodeErrorKind kind) { return DecodeError{kind}; }

// ---- encoder ---------------------------------------------------------------

void write_u8(Bytes& out, uint8_t v);
void write_varint_u64(Bytes& out, uint64_t v);
inline void write_varint_u32(Bytes& out, uint32_t v) { write_varint_u64(out, v); }
inline void write_varint_u16(Bytes& out, uint16_t v) { write_varint_u64(out, v); }
inline void write_varint_len(Bytes& out, size_t n) { write_varint_u64(out, n); }
void write_zigzag_i32(Bytes& out, int32_t v);
// Raw bytes with no length (a fixed array).
void write_fixed(Bytes& out, ByteView bytes);
// A text, or a byte string: length varint, then the bytes.
void write_str(Bytes& out, std::string_view s);
void write_bytes(Bytes& out, ByteView bytes);
// A variant index; every index this system writes is below 128, so one byte.
inline void write_variant(Bytes& out, uint32_t index) { write_varint_u32(out, index); }
inline void write_option_tag(Bytes& out, bool present) { write_u8(out, present ? 1 : 0); }

inline uint32_t zigzag_map(int32_t n) {
  return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
}
inline int32_t zigzag_unmap(uint32_t u) {
  return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
}

// ---- decoder ---------------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(ByteView input) : pos_(input.data()), end_(input.data() + input.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

  Decoded<uint8_t> read_u8();
  Decoded<uint16_t> read_varint_u16();
  Decoded<uint32_t> read_varint_u32();
  // 64-bit; also every length and count.
  Decoded<uint64_t> read_varint();
  Decoded<int32_t> read_zigzag_i32();
  Decoded<std::string> read_string();
  Decoded<Bytes> read_bytes();
  template <size_t N>
  Decoded<std::array<uint8_t, N>> read_array() {
    if (remaining() < N) return decode_error(DecodeErrorKind::UnexpectedEnd);
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), pos_, N);
    pos_ += N;
    return a;
  }
  // Tag byte of an optional value: false = absent, true = present.
  Decoded<bool> read_option_tag();
  Decoded<std::optional<std::string>> read_opt_string();
  Decoded<std::optional<uint64_t>> read_opt_u64();
  Decoded<std::optional<int32_t>> read_opt_i32();
  Decoded<std::optional<Bytes>> read_opt_bytes();
  // A variant index below `count`; at or beyond it is BadValue.
  Decoded<uint32_t> read_variant(uint32_t count);

  // A list: count, then `read_elem(*this)` for each element. Room is reserved
  // ahead only when the input holds at least `count` more bytes, and then for
  // no more elements than fit in kMaxReserveAhead bytes.
  template <class T, class F>
  Decoded<std::vector<T>> read_list(F&& read_elem) {
    TV_PROTO_TRY(uint64_t count, read_varint());
    std::vector<T> out;
    if (remaining() >= count) {
      constexpr size_t kMaxElems = kMaxReserveAhead / sizeof(T) > 0 ? kMaxReserveAhead / sizeof(T) : 1;
      out.reserve(static_cast<size_t>(count < kMaxElems ? count : kMaxElems));
    }
    for (uint64_t i = 0; i < count; ++i) {
      Decoded<T> elem = read_elem(*this);
      if (!elem.ok()) return std::move(elem).error();
      out.push_back(std::move(elem).value());
    }
    return out;
  }

 private:
  Decoded<uint64_t> read_varint_limited(int max_bytes, uint8_t last_max);

  const uint8_t* pos_;
  const uint8_t* end_;
};

}  // namespace tovira::proto
