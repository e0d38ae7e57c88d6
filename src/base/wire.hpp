// SSH wire encoding (RFC 4251 section 5): byte, boolean, uint32, uint64,
// string, mpint and name-list. Used by keys, the transport, authentication,
// the connection protocol and SFTP, which share the encoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovira::wire {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A big-endian uint32 at `p`, read or written in place.
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

class Writer {
 public:
  Writer() = default;
  explicit Writer(Bytes buf) : buf_(std::move(buf)) {}

  Writer& u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  Writer& boolean(bool v) { return u8(v ? 1 : 0); }
  Writer& u32(uint32_t v) {
    // Byte by byte: a 4-byte range insert into an empty vector makes g++ 12
    // report a false -Wstringop-overflow wherever it is inlined.
    buf_.push_back(uint8_t(v >> 24));
    buf_.push_back(uint8_t(v >> 16));
    buf_.push_back(uint8_t(v >> 8));
    buf_.push_back(uint8_t(v));
    return *this;
  }
  Writer& u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    return u32(uint32_t(v));
  }
  Writer& raw(ByteView b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& raw(std::string_view s) { return raw(as_bytes(s)); }
  Writer& string(ByteView b) {
    u32(static_cast<uint32_t>(b.size()));
    return raw(b);
  }
  Writer& string(std::string_view s) { return string(as_bytes(s)); }
  // Unsigned big-endian magnitude as an mpint (leading zeros dropped, a zero
  // byte added when the top bit is set).
  Writer& mpint_unsigned(ByteView magnitude) {
    size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    auto m = magnitude.subspan(i);
    bool pad = !m.empty() && (m[0] & 0x80);
    u32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
    if (pad) u8(0);
    return raw(m);
  }
  Writer& name_list(std::span<const std::string> names) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) joined += ',';
      joined += names[i];
    }
    return string(joined);
  }

  const Bytes& bytes() const& { return buf_; }
  Bytes&& take() && { return std::move(buf_); }
  Bytes take() & { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Reads fields from a byte view. Every read fails (returns nullopt / error)
// when the input is short; nothing reads past the end.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  size_t position() const { return pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<bool> boolean() {
    auto b = u8();
    if (!b) return std::nullopt;
    return *b != 0;
  }
  std::optional<uint32_t> u32() {
    if (remaining() < 4) return std::nullopt;
    const uint8_t* p = data_.data() + pos_;
    pos_ += 4;
    return be32(p);
  }
  std::optional<uint64_t> u64() {
    auto hi = u32();
    if (!hi) return std::nullopt;
    auto lo = u32();
    if (!lo) return std::nullopt;
    return (uint64_t(*hi) << 32) | *lo;
  }
  std::optional<ByteView> raw(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  std::optional<ByteView> string() {
    size_t save = pos_;
    auto len = u32();
    if (!len) return std::nullopt;
    auto v = raw(*len);
    if (!v) pos_ = save;
    return v;
  }
  std::optional<std::string_view> text() {
    auto s = string();
    if (!s) return std::nullopt;
    return as_text(*s);
  }
  // The mpint's bytes as sent (two's complement, big-endian).
  std::optional<ByteView> mpint() { return string(); }
  std::optional<std::vector<std::string>> name_list() {
    auto s = text();
    if (!s) return std::nullopt;
    std::vector<std::string> out;
    if (s->empty()) return out;
    size_t start = 0;
    while (true) {
      size_t comma = s->find(',', start);
      out.emplace_back(s->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Overwrites memory that held a secret; not optimised away.
void secure_zero(void* p, size_t n);
inline void secure_zero(std::string& s) { secure_zero(s.data(), s.size()); }
inline void secure_zero(Bytes& b) { secure_zero(b.data(), b.size()); }

}  // namespace tovira::wire
