#include "relay/limiter.hpp"

#include <gtest/gtest.h>

namespace tovira::relay {
namespace {

using boost::asio::ip::make_address;

TEST(ConnLimiter, PerIpSlotsStayHeldUntilTheConnectionEnds) {
  auto limiter = std::make_shared<ConnLimiter>();
  auto ip = make_address("192.0.2.7");
  {
    HeldForwardSlots first(limiter, ip, 16, 4096);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(first.acquire());
    EXPECT_FALSE(first.acquire());  // the 17th, though the first 16 may have ended
    HeldForwardSlots second(limiter, ip, 16, 4096);
    EXPECT_FALSE(second.acquire());  // same IP, other connection
    HeldForwardSlots other(limiter, make_address("192.0.2.8"), 16, 4096);
    EXPECT_TRUE(other.acquire());
    EXPECT_EQ(limiter->active(), 17u);
  }
  EXPECT_EQ(limiter->active(), 0u);
  EXPECT_FALSE(limiter->per_ip_count(ip).has_value());
}

TEST(ConnLimiter, EntriesAddUpAcrossConnectionsAndAreRemovedAtZero) {
  auto limiter = std::make_shared<ConnLimiter>();
  auto ip = make_address("2001:db8::1");
  auto a = std::make_unique<HeldForwardSlots>(limiter, ip, 16, 4096);
  auto b = std::make_unique<HeldForwardSlots>(limiter, ip, 16, 4096);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->acquire());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(b->acquire());
  EXPECT_EQ(limiter->per_ip_count(ip), 5u);
  a.reset();
  EXPECT_EQ(limiter->per_ip_count(ip), 2u);
  b.reset();
  EXPECT_FALSE(limiter->per_ip_count(ip).has_value());
}

TEST(ConnLimiter, ZeroLimits) {
  auto limiter = std::make_shared<ConnLimiter>();
  auto ip = make_address("192.0.2.9");
  {
    HeldForwardSlots c(limiter, ip, 0, 4096);
    EXPECT_FALSE(c.acquire());
    EXPECT_EQ(limiter->per_ip_count(ip), 0u);  // left at 0 by the refused acquire
  }
  HeldForwardSlots none(limiter, ip, 16, 0);
  EXPECT_FALSE(none.acquire());
}

TEST(ConnLimiter, NoPeerCountsOnlyRelayWide) {
  auto limiter = std::make_shared<ConnLimiter>();
  {
    HeldForwardSlots c(limiter, std::nullopt, 0, 2);
    EXPECT_TRUE(c.acquire());
    EXPECT_TRUE(c.acquire());
    EXPECT_FALSE(c.acquire());
  }
  EXPECT_EQ(limiter->active(), 0u);
}

TEST(ConnLimiter, MappedIpv4IsItsOwnKey) {
  auto limiter = std::make_shared<ConnLimiter>();
  HeldForwardSlots v4(limiter, make_address("192.0.2.1"), 1, 10);
  HeldForwardSlots mapped(limiter, make_address("::ffff:192.0.2.1"), 1, 10);
  EXPECT_TRUE(v4.acquire());
  EXPECT_TRUE(mapped.acquire());
}

}  // namespace
}  // namespace tovira::relay
