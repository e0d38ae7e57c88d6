/*
 * Tests the proto wire encoding by writing values with the write_ functions and reading them back
 * through a Decoder. It covers varints of three widths, zigzag signed integers, length-prefixed
 * text and byte strings, option tags, variant indices and error messages. The global operator new
 * is replaced to record two things while g_tracking is set: the largest allocation, and the first
 * allocation of 4 KiB or more. The HostileCount tests reset those counters, turn tracking on
 * around only the decoding they measure, and check the results after tracking is off. The
 * parameterized suites take case structs and name each instance after the case's name field.
 */
#include "proto/encoding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

// The largest single allocation made while `g_tracking` is set, to show
// that a hostile count reserves nothing.
std::atomic<bool> g_tracking{false};
// Only ever grows while tracking is on, so each test must reset it to zero before measuring.
std::atomic<size_t> g_largest{0};
// Written only while still zero, so it keeps the size of the first large allocation; tests reset
// it before use.
std::atomic<size_t> g_first_large{0};  // the first one of 4 KiB or more

}  // namespace

// Replaces the global allocation functions with malloc and free, so the
// pairing is consistent although the compiler cannot see it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Records only while tracking is on, so allocations made by gtest itself outside the measured
  // section leave the counters alone.
  if (g_tracking.load(std::memory_order_relaxed) && n > g_largest.load(std::memory_order_relaxed))
    g_largest.store(n, std::memory_order_relaxed);
  // Later large allocations cannot overwrite the first; e.g. a 1'048'576-byte reserve followed by
  // a larger regrowth leaves 1'048'576 here.
  if (g_tracking.load(std::memory_order_relaxed) && n >= 4096 && g_first_large.load(std::memory_order_relaxed) == 0)
    g_first_large.store(n, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for failure; asking for one byte keeps a
  // zero-size new from throwing.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete release with free, pairing with the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tovira::proto {
namespace {

using K = DecodeErrorKind;

// Selects which of the width-specific varint writers and readers the helpers below call.
enum class Width { U16, U32, U64 };

// The casts truncate for the narrow widths, so cases pass values that fit the chosen width.
Bytes encode_varint(Width w, uint64_t v) {
  Bytes out;
  switch (w) {
    case Width::U16: write_varint_u16(out, static_cast<uint16_t>(v)); break;
    case Width::U32: write_varint_u32(out, static_cast<uint32_t>(v)); break;
    case Width::U64: write_varint_u64(out, v); break;
  }
  return out;
}

// Widens narrow results to uint64_t and sets consumed to how far the decoder advanced, whether or
// not the read succeeded.
Decoded<uint64_t> decode_varint(Width w, const Bytes& in, size_t* consumed = nullptr) {
  Decoder d(in);
  // A placeholder only, since each Width case assigns r.
  Decoded<uint64_t> r = decode_error(K::BadValue);
  switch (w) {
    case Width::U16: {
      auto v = d.read_varint_u16();
      // Rewraps either the value or the error, because the narrow reader's result type differs
      // from Decoded<uint64_t>.
      r = v.ok() ? Decoded<uint64_t>(*v) : Decoded<uint64_t>(v.error());
      break;
    }
    case Width::U32: {
      auto v = d.read_varint_u32();
      r = v.ok() ? Decoded<uint64_t>(*v) : Decoded<uint64_t>(v.error());
      break;
    }
    case Width::U64: r = d.read_varint(); break;
  }
  // MinimalFormAndBack compares this with the encoding's length to prove the reader took every
  // byte and no more.
  if (consumed) *consumed = in.size() - d.remaining();
  return r;
}

struct VarintCase {
  const char* name;
  Width width;
  uint64_t value;
  Bytes bytes;
};

class VarintEncoding : public testing::TestWithParam<VarintCase> {};

// Checks that the writer emits exactly the listed minimal bytes and that the reader returns the
// value after consuming all of them.
TEST_P(VarintEncoding, MinimalFormAndBack) {
  const auto& c = GetParam();
  EXPECT_EQ(encode_varint(c.width, c.value), c.bytes);
  size_t consumed = 0;
  auto back = decode_varint(c.width, c.bytes, &consumed);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, c.value);
  EXPECT_EQ(consumed, c.bytes.size());
}

const uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Each byte carries 7 bits, low group first, with 0x80 marking that more follow. For 365 (0x16D),
// 0x6D with the continuation bit gives 0xED and 365>>7 = 2 gives 0x02. For u16 max, two bytes hold
// 14 bits and 65535>>14 = 3 is the last byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarintEncoding,
    testing::Values(VarintCase{"zero", Width::U64, 0, {0x00}}, VarintCase{"u64_127", Width::U64, 127, {0x7F}},
                    VarintCase{"u64_128", Width::U64, 128, {0x80, 0x01}},
                    VarintCase{"u64_16383", Width::U64, 16383, {0xFF, 0x7F}},
                    VarintCase{"u64_16384", Width::U64, 16384, {0x80, 0x80, 0x01}},
                    VarintCase{"u16_max", Width::U16, 65535, {0xFF, 0xFF, 0x03}},
                    VarintCase{"u32_max", Width::U32, 4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
                    VarintCase{"u32_365", Width::U32, 365, {0xED, 0x02}},
                    VarintCase{"u64_max", Width::U64, kU64Max,
                               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

struct VarintReadCase {
  const char* name;
  Width width;
  Bytes bytes;
  // When empty, the read must fail with the kind in error.
  std::optional<uint64_t> value;  // else the error kind below
  K error = K::BadValue;
};

class VarintReading : public testing::TestWithParam<VarintReadCase> {};

TEST_P(VarintReading, LimitsOfEachWidth) {
  const auto& c = GetParam();
  auto r = decode_varint(c.width, c.bytes);
  if (c.value) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, *c.value);
  } else {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().kind, c.error);
  }
}

// Nine continuation bytes carry 63 one-bits, so the tenth byte holds only the 64th bit of a u64;
// anything above 0x01 there overflows.
Bytes nine_ff_then(uint8_t last) {
  Bytes b(9, 0xFF);
  b.push_back(last);
  return b;
}

// A u16's third byte may carry only 0..3, and a u32's fifth only 0..0x0F. A continuation bit on a
// width's last byte is BadVarint rather than UnexpectedEnd, even with no more input. Overlong
// forms such as 0x80 0x00 for zero are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarintReading,
    testing::Values(
        VarintReadCase{"u16_last_byte_4", Width::U16, {0xFF, 0xFF, 0x04}, std::nullopt, K::BadVarint},
        VarintReadCase{"u16_three_continuations", Width::U16, {0x80, 0x80, 0x80}, std::nullopt, K::BadVarint},
        VarintReadCase{"u32_fifth_byte_0x10", Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt, K::BadVarint},
        VarintReadCase{"u32_fifth_byte_0x8F", Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, std::nullopt, K::BadVarint},
        VarintReadCase{"u64_tenth_byte_0x02", Width::U64, nine_ff_then(0x02), std::nullopt, K::BadVarint},
        VarintReadCase{"u64_tenth_byte_0x81", Width::U64, nine_ff_then(0x81), std::nullopt, K::BadVarint},
        VarintReadCase{"u16_long_zero", Width::U16, {0x80, 0x00}, 0},
        VarintReadCase{"u32_long_zero", Width::U32, {0x80, 0x00}, 0},
        VarintReadCase{"u64_long_zero", Width::U64, {0x80, 0x00}, 0},
        VarintReadCase{"u16_longest_form_of_one", Width::U16, {0x81, 0x80, 0x00}, 1},
        VarintReadCase{"u64_continuation_at_end", Width::U64, {0x80}, std::nullopt, K::UnexpectedEnd},
        VarintReadCase{"u16_continuation_at_end", Width::U16, {0x80}, std::nullopt, K::UnexpectedEnd},
        VarintReadCase{"empty", Width::U32, {}, std::nullopt, K::UnexpectedEnd}),
    [](const auto& info) { return std::string(info.param.name); });

// Zigzag maps n >= 0 to 2n and n < 0 to -2n-1, so small magnitudes stay one byte: -2 becomes 3 and
// 2 becomes 4. INT32_MIN becomes 0xFFFFFFFF, which needs five bytes.
TEST(Zigzag, SignedValuesOnTheWire) {
  struct Case {
    int32_t value;
    Bytes bytes;
  };
  const Case cases[] = {{0, {0x00}},
                        {-1, {0x01}},
                        {1, {0x02}},
                        {-2, {0x03}},
                        {2, {0x04}},
                        {std::numeric_limits<int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
                        {std::numeric_limits<int32_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}}};
  for (const auto& c : cases) {
    Bytes out;
    write_zigzag_i32(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    Decoder d(c.bytes);
    auto back = d.read_zigzag_i32();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.value);
  }
}

// Shared by the text and option suites; only the error kind is compared, not the decoded value.
struct ReadCase {
  const char* name;
  Bytes bytes;
  std::optional<K> error;  // none: reads successfully
};

class TextReading : public testing::TestWithParam<ReadCase> {};

TEST_P(TextReading, LengthThenUtf8) {
  Decoder d(GetParam().bytes);
  auto r = d.read_string();
  if (GetParam().error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, *GetParam().error);
  } else {
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
}

// A length larger than the input fails as running out instead of yielding a short string. An
// encoded surrogate (U+D800) is rejected as UTF-8, while an embedded NUL is accepted.
INSTANTIATE_TEST_SUITE_P(Cases, TextReading,
                         testing::Values(ReadCase{"length_5_with_4_bytes", {0x05, 'a', 'b', 'c', 'd'}, K::UnexpectedEnd},
                                         ReadCase{"invalid_utf8", {0x01, 0xFF}, K::BadUtf8},
                                         ReadCase{"surrogate_is_not_utf8", {0x03, 0xED, 0xA0, 0x80}, K::BadUtf8},
                                         ReadCase{"contains_nul", {0x03, 'a', 0x00, 'b'}, std::nullopt},
                                         ReadCase{"empty", {0x00}, std::nullopt},
                                         ReadCase{"no_length", {}, K::UnexpectedEnd},
                                         ReadCase{"bad_length_varint", nine_ff_then(0x02), K::BadVarint}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads two strings in a row from one buffer, then writes them back and expects identical bytes,
// so both an inner NUL and an empty string round-trip.
TEST(TextReading, KeepsNulAndEmpty) {
  const Bytes in = {0x03, 'a', 0x00, 'b', 0x00};
  Decoder d(in);
  EXPECT_EQ(d.read_string().value(), std::string("a\0b", 3));
  EXPECT_EQ(d.read_string().value(), "");
  Bytes out;
  write_str(out, std::string("a\0b", 3));
  write_str(out, "");
  EXPECT_EQ(out, in);
}

class OptionReading : public testing::TestWithParam<ReadCase> {};

TEST_P(OptionReading, TagZeroOrOne) {
  Decoder d(GetParam().bytes);
  auto r = d.read_opt_u64();
  if (GetParam().error) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, *GetParam().error);
  } else {
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
}

// A lone 0xFF is BadOptionTag rather than UnexpectedEnd, so the tag is judged from that single
// byte and not read as a varint.
INSTANTIATE_TEST_SUITE_P(Cases, OptionReading,
                         testing::Values(ReadCase{"tag_2", {0x02, 0x05}, K::BadOptionTag},
                                         ReadCase{"tag_255", {0xFF}, K::BadOptionTag},
                                         ReadCase{"at_end", {}, K::UnexpectedEnd},
                                         ReadCase{"present_without_value", {0x01}, K::UnexpectedEnd},
                                         ReadCase{"absent", {0x00}, std::nullopt},
                                         ReadCase{"present", {0x01, 0x05}, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OptionReading, Values) {
  // 0x01 marks presence, and 0x80 0x01 is the varint 128.
  const Bytes in = {0x00, 0x01, 0x80, 0x01};
  Decoder d(in);
  EXPECT_EQ(d.read_opt_u64().value(), std::nullopt);
  EXPECT_EQ(d.read_opt_u64().value(), std::optional<uint64_t>(128));
}

// With 3 alternatives, only indices 0..2 pass, so 3 is BadValue. The last index has fifth byte
// 0x1F, which fails as BadVarint, as a u32 varint would.
TEST(VariantIndex, BeyondTheLastIsBadValue) {
  const Bytes in = {0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F};
  Decoder d(in);
  EXPECT_EQ(d.read_variant(3).value(), 2u);
  EXPECT_EQ(d.read_variant(3).error().kind, K::BadValue);
  EXPECT_EQ(d.read_variant(3).error().kind, K::BadVarint);
}

// Two million bytes exceeds the 1 MiB up-front reservation, so the reader must keep growing; the
// trailing 0xAA checks that it stops at exactly the announced length.
TEST(ByteString, LargerThanTheReserveLimitDecodesCompletely) {
  Bytes in;
  write_varint_len(in, 2'000'000);
  // The truncated i*7 pattern makes misplaced bytes visible; the check reads the final element.
  for (size_t i = 0; i < 2'000'000; ++i) in.push_back(static_cast<uint8_t>(i * 7));
  in.push_back(0xAA);  // not part of the value
  Decoder d(in);
  auto r = d.read_bytes();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2'000'000u);
  EXPECT_EQ((*r)[1'999'999], static_cast<uint8_t>(1'999'999 * 7));
  EXPECT_EQ(d.remaining(), 1u);
}

// A body of a few bytes that announces 2^60 elements fails as running out
// and reserves nothing ahead.
TEST(HostileCount, TwoToTheSixtyFailsWithoutAllocating) {
  // One buffer feeds three decoders: a count of 2^60 followed by only three bytes of body.
  Bytes in;
  write_varint_u64(in, uint64_t{1} << 60);
  in.insert(in.end(), {0x01, 0x02, 0x03});

  // Reset before tracking starts; the results are checked only after tracking stops, so gtest's
  // own allocations are not counted.
  g_largest = 0;
  g_tracking = true;
  Decoder d1(in);
  auto bytes = d1.read_bytes();
  Decoder d2(in);
  auto list = d2.read_list<uint64_t>([](Decoder& d) { return d.read_varint(); });
  Decoder d3(in);
  auto text = d3.read_string();
  g_tracking = false;

  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().kind, K::UnexpectedEnd);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind, K::UnexpectedEnd);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind, K::UnexpectedEnd);
  // Under 256 bytes shows that no decoder sized an allocation from the announced count.
  EXPECT_LT(g_largest.load(), 256u);
}

// A count that the input can back reserves at most 1 MiB worth ahead.
TEST(HostileCount, ReservationIsCappedAtOneMebibyte) {
  constexpr size_t kCount = 200'000;  // of 8-byte elements: 1.6 MB if reserved whole
  Bytes in;
  write_varint_len(in, kCount);
  // Each zero byte is a complete one-byte varint, so the body exactly backs the count and decoding
  // succeeds.
  in.resize(in.size() + kCount, 0x00);  // every element a one-byte zero
  g_first_large = 0;
  g_tracking = true;
  Decoder d(in);
  auto list = d.read_list<uint64_t>([](Decoder& dd) { return dd.read_varint(); });
  g_tracking = false;
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), kCount);
  // The room reserved up front is 1 MiB; the list grows past it as the
  // elements arrive.
  EXPECT_EQ(g_first_large.load(), 1'048'576u);
}

// Three messages are fixed text; BadVarint and BadValue need only differ. to_error carries the
// message as the error's alternate form.
TEST(DecodeErrorText, FixedMessages) {
  EXPECT_EQ(DecodeError{K::UnexpectedEnd}.message(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(DecodeError{K::BadUtf8}.message(), "Tried to parse invalid utf-8");
  EXPECT_EQ(DecodeError{K::BadOptionTag}.message(), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_NE(DecodeError{K::BadVarint}.message(), DecodeError{K::BadValue}.message());
  Error e = to_error(DecodeError{K::UnexpectedEnd});
  EXPECT_EQ(e.alternate(), "Hit the end of buffer, expected more data");
}

// The decoder reads only what is asked, so the unfinished varint 0xFF 0xFF stays unread and raises
// no error.
TEST(Decoder, TrailingBytesAreNotExamined) {
  const Bytes in = {0x05, 0xFF, 0xFF};
  Decoder d(in);
  EXPECT_EQ(d.read_varint().value(), 5u);
  EXPECT_EQ(d.remaining(), 2u);
}

}  // namespace
}  // namespace tovira::proto
