/*
 * Checks the identity and address parsers. A fixed seed must give a fixed public id through both
 * to_hex and fmt. parse_endpoint_id must accept 64 hex digits in either case, and refuse both
 * strings of another length or alphabet and encodings that are not valid keys. parse_peer_table
 * must turn comma-separated id@ip:port entries into ordered id and address pairs, or into an error
 * that names the bad entry. The case structs' names become the parameterised test names.
 */
#include <gtest/gtest.h>

#include "p2p/address.hpp"
#include "p2p/identity.hpp"
#include "support/hex.hpp"

namespace tovira::p2p {
namespace {

// RFC 8032 section 7.1, test 1: the public key of the all-... seed 9d61b19d...
constexpr std::string_view kRfcSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Identity, PublicKeyOfSeedMatchesRfc8032) {
  auto seed = test_hex::unhex_array<32>(kRfcSeedHex);
  // The key is built from the 32 seed bytes.
  SecretKey key{std::span<const uint8_t, 32>(seed)};
  auto id = key.public_id();
  ASSERT_TRUE(id.ok());
  // to_hex and the fmt formatter must give the same lowercase hex.
  EXPECT_EQ(id->to_hex(), kRfcPublic);
  EXPECT_EQ(fmt::format("{}", *id), kRfcPublic);
}

struct IdCase {
  std::string name;
  std::string text;
  bool ok;
  std::string error;
};

class ParseEndpointId : public testing::TestWithParam<IdCase> {};

TEST_P(ParseEndpointId, Parses) {
  const auto& c = GetParam();
  auto r = parse_endpoint_id(c.text);
  // On a mismatch the parser's own error text is printed.
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
  if (c.ok) {
    // to_hex is expected in lowercase, so an upper-case input compares equal only after lowering.
    // The cast to unsigned char keeps std::tolower defined for every char value.
    std::string lower = c.text;
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r->to_hex(), lower);
  } else {
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Length and character errors share kHexErr, while a well-formed string that is not a valid key
// gets kPointErr, so the text shows which check refused it.
const std::string kHexErr = "not an endpoint id: expected 64 hexadecimal digits";
const std::string kPointErr = "not an endpoint id: not an Ed25519 public key";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEndpointId,
    testing::Values(
        IdCase{"rfc_key", std::string(kRfcPublic), true, ""},
        IdCase{"upper_case_digits", "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", true, ""},
        // y = 1 is the neutral element (x = 0): a point, valid with the sign bit clear.
        IdCase{"neutral", "0100000000000000000000000000000000000000000000000000000000000000", true, ""},
        IdCase{"neutral_sign_set", "0100000000000000000000000000000000000000000000000000000000000080", false, kPointErr},
        // y = 2 gives a non-square x^2: not on the curve.
        IdCase{"not_on_curve", "0200000000000000000000000000000000000000000000000000000000000000", false, kPointErr},
        // y = p (2^255 - 19) is not a canonical encoding.
        IdCase{"y_not_reduced", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, kPointErr},
        IdCase{"short", std::string(kRfcPublic.substr(0, 62)), false, kHexErr},
        IdCase{"long", std::string(kRfcPublic) + "00", false, kHexErr},
        IdCase{"non_hex", "g75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", false, kHexErr},
        IdCase{"blank_inside", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751 a", false, kHexErr},
        IdCase{"empty", "", false, kHexErr}),
    [](const auto& info) { return info.param.name; });

struct TableCase {
  std::string name;
  std::string text;
  std::vector<std::string> addresses;  // formatted, in order; empty with error set
  std::string error;
};

class PeerTable : public testing::TestWithParam<TableCase> {};

TEST_P(PeerTable, Parses) {
  const auto& c = GetParam();
  auto r = parse_peer_table(c.text);
  // An empty error means the case must parse, and addresses is then the expected output.
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  std::vector<std::string> got;
  for (auto& e : *r) {
    // Every table case uses K, so each parsed entry's id is checked as well.
    EXPECT_EQ(e.id.to_hex(), kRfcPublic);
    got.push_back(format_socket_address(e.address));
  }
  EXPECT_EQ(got, c.addresses);
}

// The valid id used to build every table entry.
const std::string K(kRfcPublic);

// Entries are separated by commas, with surrounding blanks ignored and empty items skipped. Each
// error quotes the whole bad entry in backticks, then the part that failed. IPv6 addresses need
// brackets, ports 0 and 65536 are refused, and host names are not resolved.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerTable,
    testing::Values(
        TableCase{"empty", "", {}, ""},
        TableCase{"one_v4", K + "@127.0.0.1:4433", {"127.0.0.1:4433"}, ""},
        TableCase{"v4_and_v6_blanks_and_empty_items", " " + K + "@127.0.0.1:1 ,, " + K + "@[::1]:2 ,",
                  {"127.0.0.1:1", "[::1]:2"}, ""},
        TableCase{"no_at", K, {}, "`" + K + "` is not an entry: expected <endpoint-id>@<ip:port>"},
        TableCase{"bad_id", "abc@127.0.0.1:1", {}, "`abc@127.0.0.1:1`: not an endpoint id: expected 64 hexadecimal digits"},
        TableCase{"v6_without_brackets", K + "@::1:5", {}, "`" + K + "@::1:5`: `::1:5` is not an address: expected ip:port"},
        TableCase{"port_zero", K + "@127.0.0.1:0", {}, "`" + K + "@127.0.0.1:0`: `127.0.0.1:0` is not an address: bad port"},
        TableCase{"port_too_big", K + "@127.0.0.1:65536", {},
                  "`" + K + "@127.0.0.1:65536`: `127.0.0.1:65536` is not an address: bad port"},
        TableCase{"host_name", K + "@localhost:22", {},
                  "`" + K + "@localhost:22`: `localhost:22` is not an address: bad IP address"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovira::p2p
