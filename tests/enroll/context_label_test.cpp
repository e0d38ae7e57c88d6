/*
 * Tests connection_label and the enroll context's record and copy behaviour. A label is the user,
 * filtered and cut to 32 characters, then "@", then the peer address, then a space and the 8
 * characters that follow "SHA256:" in the key fingerprint. A user that filters to nothing becomes
 * "ssh", and a missing peer becomes "relay". The context test checks that a clone keeps its own
 * label and offered key but shares the cache, and that separately made contexts get separate
 * caches.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "enroll/cache.hpp"
#include "enroll/context.hpp"

namespace tovira::enroll {
namespace {

namespace ip = boost::asio::ip;

// A fixed Ed25519 key; its fingerprint text is checked against the key
// library's own rendering, so the test only fixes which 8 characters count.
keys::PublicKey test_key() {
  std::array<uint8_t, 32> raw{};
  // Byte i is i * 7 + 1, giving 1, 8, 15 and so on: a fixed input, so every run builds the same
  // key.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 + 1);
  return keys::PublicKey::from_ed25519_raw(raw);
}

struct LabelCase {
  const char* name;
  std::string user;
  std::optional<ip::address> peer;
  std::string expected_prefix;  // label without the fingerprint part
};

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, UserPeerAndFingerprint) {
  const auto key = test_key();
  const std::string fp = key.fingerprint_sha256();
  ASSERT_EQ(fp.substr(0, 7), "SHA256:");
  // The expected label is the table prefix, a space, and fingerprint characters 7 to 14, the first
  // 8 after the "SHA256:" prefix.
  EXPECT_EQ(connection_label(GetParam().user, key, GetParam().peer), GetParam().expected_prefix + " " + fp.substr(7, 8));
}

// The peer cases fix the IPv6 rendering: the longest run of zero groups is compressed, a single
// zero group is not, the first of two equal runs wins, and a v4-mapped address keeps its dotted
// tail. The user cases keep letters, digits, dot, dash and underscore, and drop everything else.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelTest,
    ::testing::Values(
        LabelCase{"enroll", "enroll", ip::make_address("192.0.2.7"), "enroll@192.0.2.7"},
        LabelCase{"forty_letters", std::string(40, 'a') + "bcd", ip::make_address("10.0.0.1"),
                  std::string(32, 'a') + "@10.0.0.1"},
        LabelCase{"non_ascii_only", "\xd0\xb0\xd0\xb1\xd0\xb2", std::nullopt, "ssh@relay"},
        LabelCase{"empty", "", std::nullopt, "ssh@relay"},
        LabelCase{"space_and_bang", "a b!c", ip::make_address("::1"), "abc@::1"},
        LabelCase{"keeps_dot_dash_underscore", "j.doe-x_y", ip::make_address("2001:db8:0:0:1:0:0:1"),
                  "j.doe-x_y@2001:db8::1:0:0:1"},
        LabelCase{"single_zero_group_not_compressed", "u", ip::make_address("2001:db8:0:1:1:1:1:1"),
                  "u@2001:db8:0:1:1:1:1:1"},
        LabelCase{"first_of_equal_runs", "u", ip::make_address("2001:0:0:1:0:0:1:1"), "u@2001::1:0:0:1:1"},
        LabelCase{"v4_mapped", "u", ip::make_address("::ffff:192.0.2.1"), "u@::ffff:192.0.2.1"},
        LabelCase{"all_zero", "u", ip::make_address("::"), "u@::"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnrollContext, RecordAndCopies) {
  boost::asio::io_context io;
  // A fresh context has the label "ssh" and no offered key until record_offered_key is called.
  EnrollContext c = make_enroll_context(io.get_executor(), nullptr, "relay.example:2222", "relay ssh-ed25519 AAAA");
  EXPECT_EQ(c.label, "ssh");
  EXPECT_FALSE(c.offered_key.has_value());

  // The clone is taken before the recording, so it must keep the old label and key afterwards.
  EnrollContext before = clone_enroll_context(c);
  record_offered_key(c, "enroll", test_key(), ip::tcp::endpoint(ip::make_address("192.0.2.7"), 50412));
  EnrollContext after = clone_enroll_context(c);

  EXPECT_EQ(before.label, "ssh");
  EXPECT_FALSE(before.offered_key.has_value());
  ASSERT_TRUE(after.offered_key.has_value());
  EXPECT_EQ(*after.offered_key, test_key());
  EXPECT_EQ(after.label, connection_label("enroll", test_key(), ip::make_address("192.0.2.7")));
  EXPECT_EQ(after.public_name, "relay.example:2222");
  EXPECT_EQ(after.known_hosts_line, "relay ssh-ed25519 AAAA");
  // Clones share one cache, while a context made separately gets its own, as the next check shows.
  EXPECT_EQ(before.cache, after.cache);

  EnrollContext other = make_enroll_context(io.get_executor(), nullptr, "relay.example:2222", "x");
  EXPECT_NE(other.cache, c.cache);

  // Without a peer endpoint, "relay" takes the place of the address.
  record_offered_key(c, "enroll", test_key(), std::nullopt);
  EXPECT_EQ(c.label.substr(0, 13), "enroll@relay ");
}

}  // namespace
}  // namespace tovira::enroll
