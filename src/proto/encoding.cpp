/*
 * Implements the compact encoding's writers and the Decoder's reads. Writers append to the
 * caller's buffer and cannot fail. Each read advances the cursor and returns a value or a
 * DecodeError, and a failure can leave the cursor part-way through a value. Lengths and counts are
 * checked against the bytes remaining before anything is copied, and optional reads share one
 * helper that reads the tag, then the value.
 */
#include "proto/encoding.hpp"

#include "base/text.hpp"

namespace tovira::proto {

std::string_view DecodeError::message() const {
  switch (kind) {
    case DecodeErrorKind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case DecodeErrorKind::BadVarint:
      return "Found a varint that did not terminate within its width";
    case DecodeErrorKind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeErrorKind::BadOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeErrorKind::BadValue:
      break;
  }
  // BadValue, and any kind not listed in the switch, gets this text.
  return "Decoding failed on a value that is not allowed here";
}

Error to_error(DecodeError e) { return Error(std::string(e.message())); }

void write_u8(Bytes& out, uint8_t v) { out.push_back(v); }

// Values are written seven bits at a time, low bits first, with the high bit set on every byte but
// the last. For example, 300 is written as AC 02. Ten bytes cover 64 bits.
void write_varint_u64(Bytes& out, uint64_t v) {
  uint8_t scratch[10];
  size_t n = 0;
  while (v >= 0x80) {
    scratch[n++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  scratch[n++] = static_cast<uint8_t>(v);
  out.insert(out.end(), scratch, scratch + n);
}

// Zigzag maps -1 to 1 and 1 to 2, so small negatives stay one byte.
void write_zigzag_i32(Bytes& out, int32_t v) { write_varint_u32(out, zigzag_map(v)); }

void write_fixed(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void write_str(Bytes& out, std::string_view s) {
  write_varint_len(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void write_bytes(Bytes& out, ByteView bytes) {
  write_varint_len(out, bytes.size());
  write_fixed(out, bytes);
}

Decoded<uint64_t> Decoder::read_varint_limited(int max_bytes, uint8_t last_max) {
  uint64_t result = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos_ == end_) return decode_error(DecodeErrorKind::UnexpectedEnd);
    uint8_t b = *pos_++;
    // On the last possible byte the limit also refuses a continuation bit.
    if (i == max_bytes - 1 && b > last_max) return decode_error(DecodeErrorKind::BadVarint);
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return result;
  }
  return decode_error(DecodeErrorKind::BadVarint);
}

Decoded<uint8_t> Decoder::read_u8() {
  if (pos_ == end_) return decode_error(DecodeErrorKind::UnexpectedEnd);
  return *pos_++;
}

Decoded<uint16_t> Decoder::read_varint_u16() {
  TV_PROTO_TRY(uint64_t v, read_varint_limited(3, 0x03));
  return static_cast<uint16_t>(v);
}

Decoded<uint32_t> Decoder::read_varint_u32() {
  TV_PROTO_TRY(uint64_t v, read_varint_limited(5, 0x0F));
  return static_cast<uint32_t>(v);
}

Decoded<uint64_t> Decoder::read_varint() { return read_varint_limited(10, 0x01); }

Decoded<int32_t> Decoder::read_zigzag_i32() {
  TV_PROTO_TRY(uint32_t u, read_varint_u32());
  return zigzag_unmap(u);
}

Decoded<std::string> Decoder::read_string() {
  TV_PROTO_TRY(uint64_t len, read_varint());
  // Checked against the input before anything is allocated.
  if (remaining() < len) return decode_error(DecodeErrorKind::UnexpectedEnd);
  std::string_view view(reinterpret_cast<const char*>(pos_), static_cast<size_t>(len));
  // The cursor moves only after validation; on BadUtf8 the length has been consumed but the text
  // has not.
  if (!text::is_valid_utf8(view)) return decode_error(DecodeErrorKind::BadUtf8);
  pos_ += len;
  return std::string(view);
}

Decoded<Bytes> Decoder::read_bytes() {
  TV_PROTO_TRY(uint64_t count, read_varint());
  // The input holds fewer bytes than announced: running out, and nothing was
  // reserved for it. Otherwise every byte copied is backed by the input.
  if (remaining() < count) return decode_error(DecodeErrorKind::UnexpectedEnd);
  Bytes out(pos_, pos_ + count);
  pos_ += count;
  return out;
}

Decoded<bool> Decoder::read_option_tag() {
  TV_PROTO_TRY(uint8_t tag, read_u8());
  // For example, a tag byte of 2 is refused rather than being read as present.
  if (tag > 1) return decode_error(DecodeErrorKind::BadOptionTag);
  return tag == 1;
}

namespace {
template <class T, class F>
Decoded<std::optional<T>> read_opt(Decoder& d, F&& read) {
  TV_PROTO_TRY(bool present, d.read_option_tag());
  std::optional<T> out;
  // When the tag says absent, nothing more is read and the result is an empty optional.
  if (present) {
    TV_PROTO_TRY(T v, read());
    out.emplace(std::move(v));
  }
  return out;
}
}  // namespace

Decoded<std::optional<std::string>> Decoder::read_opt_string() {
  return read_opt<std::string>(*this, [&] { return read_string(); });
}
Decoded<std::optional<uint64_t>> Decoder::read_opt_u64() {
  return read_opt<uint64_t>(*this, [&] { return read_varint(); });
}
Decoded<std::optional<int32_t>> Decoder::read_opt_i32() {
  return read_opt<int32_t>(*this, [&] { return read_zigzag_i32(); });
}
Decoded<std::optional<Bytes>> Decoder::read_opt_bytes() {
  return read_opt<Bytes>(*this, [&] { return read_bytes(); });
}

Decoded<uint32_t> Decoder::read_variant(uint32_t count) {
  TV_PROTO_TRY(uint32_t index, read_varint_u32());
  // For example, with count 5, the indexes 0 to 4 pass and 5 is BadValue.
  if (index >= count) return decode_error(DecodeErrorKind::BadValue);
  return index;
}

}  // namespace tovira::proto
