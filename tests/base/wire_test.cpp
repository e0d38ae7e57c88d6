/*
 * Round-trips values through the wire Writer and Reader. Writer calls chain and append in order.
 * Reader reads fields back in the same order and gives an empty result when the input runs short.
 * A failed read leaves the position where it was, so a caller can try another reading.
 */
#include "base/wire.hpp"

#include <gtest/gtest.h>

namespace tovira::wire {
namespace {

TEST(Wire, RoundTripAndMpint) {
  Writer w;
  const uint8_t big[] = {0x00, 0x00, 0x80, 0x01};
  const uint8_t small[] = {0x7f};
  w.u8(5).u32(0xdeadbeef).u64(1ull << 40).string("abc").mpint_unsigned(big).mpint_unsigned(small);
  std::vector<std::string> names{"a", "bb"};
  w.name_list(names);
  Reader r(w.bytes());
  EXPECT_EQ(*r.u8(), 5);
  EXPECT_EQ(*r.u32(), 0xdeadbeefu);
  EXPECT_EQ(*r.u64(), 1ull << 40);
  EXPECT_EQ(*r.text(), "abc");
  auto m = *r.mpint();
  // mpint_unsigned drops leading zero bytes but keeps one 0x00 when the next byte's top bit is
  // set, so 00 00 80 01 reads back as 00 80 01, while 7f needs no zero.
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.end()), (std::vector<uint8_t>{0x00, 0x80, 0x01}));
  auto m2 = *r.mpint();
  EXPECT_EQ(std::vector<uint8_t>(m2.begin(), m2.end()), (std::vector<uint8_t>{0x7f}));
  EXPECT_EQ(*r.name_list(), names);
  EXPECT_TRUE(r.empty());
}

TEST(Wire, ShortInputFailsWithoutMoving) {
  // The length prefix claims 9 bytes but only one follows, so string() must fail, and the four
  // length bytes then still read as a u32.
  const uint8_t data[] = {0, 0, 0, 9, 'x'};
  Reader r(data);
  EXPECT_FALSE(r.string().has_value());
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(*r.u32(), 9u);
  EXPECT_FALSE(r.u32().has_value());
}

}  // namespace
}  // namespace tovira::wire
