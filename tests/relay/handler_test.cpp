// The connection handler's own decisions and texts: which certificates prove
// a machine, which plain-key logins are let in, the banner bytes, shortened
// log texts and the peer's log form.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"
#include "relay/banner.hpp"
#include "relay/handler.hpp"

namespace asio = boost::asio;
using namespace tovira;
using tovira::relay::proven_daemon;

namespace {

keys::PrivateKey seeded_key(uint8_t first, uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  seed[0] = first;
  auto key = keys::PrivateKey::from_ed25519_seed(seed);
  EXPECT_TRUE(key.ok());
  return std::move(*key);
}

keys::Certificate sign(const keys::PrivateKey& ca, uint32_t type, uint64_t after, uint64_t before) {
  auto user = keys::PrivateKey::generate_ed25519();
  keys::CertificateRequest request;
  request.key = user->public_key();
  request.cert_type = type;
  request.key_id = "k";
  request.valid_after = after;
  request.valid_before = before;
  auto cert = keys::sign_certificate(request, ca);
  EXPECT_TRUE(cert.ok());
  return std::move(*cert);
}

// An ECDSA key made by ssh-keygen, which the key library reads but cannot make.
std::optional<keys::PrivateKey> ecdsa_key() {
  auto dir = std::filesystem::temp_directory_path() / ("relay-ecdsa-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "ca";
  std::string cmd = "ssh-keygen -q -t ecdsa -N '' -f " + path.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  auto key = keys::PrivateKey::parse(text.str());
  if (!key.ok()) return std::nullopt;
  return std::move(*key);
}

constexpr uint64_t kNow = 1'800'000'000;

}  // namespace

TEST(RelayCertificateLogin, DecisionsAtTheEdges) {
  const auto ca = seeded_key(1, 7);
  const std::string ca_hex = ca.public_key().ed25519_raw() ? text::hex(*ca.public_key().ed25519_raw()) : "";
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t after, before;
    std::optional<uint64_t> now;
    bool proves;
  };
  const Case cases[] = {
      {"inside the window", keys::kUserCertificate, kNow - 60, kNow + 60, kNow, true},
      {"valid after is now", keys::kUserCertificate, kNow, kNow + 60, kNow, true},
      {"valid before is now", keys::kUserCertificate, kNow - 60, kNow, kNow, false},
      {"not yet valid", keys::kUserCertificate, kNow + 1, kNow + 60, kNow, false},
      {"host certificate", keys::kHostCertificate, kNow - 60, kNow + 60, kNow, false},
      {"clock before the epoch", keys::kUserCertificate, 0, UINT64_MAX, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = sign(ca, c.type, c.after, c.before);
    auto daemon = proven_daemon(cert, c.now);
    EXPECT_EQ(daemon.has_value(), c.proves);
    if (daemon) {
      EXPECT_EQ(*daemon, ca_hex);
    }
  }
}

TEST(RelayCertificateLogin, RefusesBrokenSignatureAndOtherCaTypes) {
  const auto ca = seeded_key(2, 9);
  auto cert = sign(ca, keys::kUserCertificate, 0, UINT64_MAX);
  ASSERT_TRUE(proven_daemon(cert, kNow));
  cert.signature.back() ^= 1;
  EXPECT_FALSE(proven_daemon(cert, kNow));

  auto ecdsa = ecdsa_key();
  if (!ecdsa) GTEST_SKIP() << "ssh-keygen could not make an ECDSA key";
  auto by_ecdsa = sign(*ecdsa, keys::kUserCertificate, 0, UINT64_MAX);
  ASSERT_TRUE(by_ecdsa.verify_signature().ok());
  EXPECT_FALSE(proven_daemon(by_ecdsa, kNow));
}

TEST(RelayKeyLogin, OnlyEnrollByteForByte) {
  asio::io_context io;
  relay::RelayState state{.endpoint = nullptr,
                          .limiter = std::make_shared<relay::ConnLimiter>(),
                          .per_ip = 16, .max_conns = 4096,
                          .public_name = "relay.test", .known_hosts_line = "relay.test ssh-ed25519 AAAA"};
  const auto peer = asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 50412);
  const auto key = seeded_key(3, 3).public_key();
  const std::pair<const char*, bool> cases[] = {
      {"enroll", true}, {"Enroll", false}, {"root", false}, {"enroll ", false}, {" enroll", false}, {"", false}};
  for (const auto& [user, accepted] : cases) {
    SCOPED_TRACE(user);
    auto handler = relay::new_relay_handler(io.get_executor(), state, peer);
    auto result = asio::co_spawn(io, handler->check_key_login(user, key), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(result.get(), accepted);
    const auto& context = handler->enroll_context();
    EXPECT_EQ(context.offered_key.has_value(), accepted);
    EXPECT_EQ(context.label.rfind(accepted ? "enroll@192.0.2.7 " : "ssh", 0), 0u) << context.label;
    EXPECT_TRUE(handler->proven_daemons().empty());
  }
}

TEST(RelayTexts, JumpBannerBytes) {
  EXPECT_EQ(relay::jump_banner("relay.example:2222"),
            "tovira-relay: this is a jump host.\r\n"
            "  ssh -J jh@relay.example:2222 <endpoint-id>   with a tovira certificate, or\r\n"
            "  scp -r enroll@relay.example:2222:<token> ~/.ssh/tovira/<machine>   to fetch one "
            "(`tovira enroll` prints the exact command)\r\n");
}

TEST(RelayTexts, ShortenText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefg", "0123456789ab\u2026"},
      {"toviraabcdefghijklmnopqrstuvwxyz234567", "toviraabcdef\u2026"},
      // The 13th byte is inside "é" (2 bytes at 11..12): cut before it.
      {"0123456789a\u00e9bcdef", "0123456789a\u2026"},
      // A 4-byte character at 10..13.
      {"0123456789\U0001F600xyz", "0123456789\u2026"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(relay::shorten_text(in), out) << in;
  }
}

TEST(RelayTexts, PeerDebugForm) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  EXPECT_EQ(relay::peer_text(tcp::endpoint(make_address("192.0.2.7"), 50412)), "Some(192.0.2.7:50412)");
  EXPECT_EQ(relay::peer_text(tcp::endpoint(make_address("2001:db8::1"), 22)), "Some([2001:db8::1]:22)");
  EXPECT_EQ(relay::peer_text(tcp::endpoint(make_address("::ffff:192.0.2.7"), 22)), "Some([::ffff:192.0.2.7]:22)");
  EXPECT_EQ(relay::peer_text(std::nullopt), "None");
}
