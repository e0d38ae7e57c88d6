// The pure message code: which guessed key-exchange packets are ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/messages.hpp"

namespace tovira::ssh {
namespace {

// Only the key-exchange list, the host-key list and the follows flag vary; every other field is
// fixed filler, and the payload ends with a zero u32.
wire::Bytes kexinit(const std::string& kex, const std::string& host_key, bool follows) {
  wire::Writer w;
  w.u8(msg::kKexInit).raw(wire::Bytes(16, 7));
  w.string(kex).string(host_key);
  for (int i = 0; i < 2; ++i) w.string("aes128-ctr");
  for (int i = 0; i < 2; ++i) w.string("hmac-sha2-256");
  w.string("none").string("none").string("").string("");
  w.boolean(follows).u32(0);
  return std::move(w).take();
}

// The server's first key-exchange method is mlkem768x25519-sha256 and its only host-key algorithm
// is ssh-ed25519, so each case compares the client's first choices with those.
TEST(KexGuess, ThePacketIsIgnoredUnlessBothFirstAlgorithmsAreTheServers) {
  ServerAlgorithms server{.kex = {"mlkem768x25519-sha256", "curve25519-sha256"},
                          .host_key = {"ssh-ed25519"},
                          .ciphers = {"aes128-ctr"},
                          .macs = {"hmac-sha2-256"}};
  struct Case {
    const char* what;
    std::string kex, host_key;
    bool follows, ignored;
  };
  const Case cases[] = {
      {"no guess", "curve25519-sha256", "ssh-ed25519", false, false},
      {"both first algorithms are the server's", "mlkem768x25519-sha256,curve25519-sha256", "ssh-ed25519", true,
       false},
      // The exchange settles on the client's first method, yet the server
      // prefers another: the client sends its packet again.
      {"another first key exchange, supported", "curve25519-sha256,mlkem768x25519-sha256", "ssh-ed25519", true,
       true},
      {"another first host-key algorithm", "mlkem768x25519-sha256", "rsa-sha2-256,ssh-ed25519", true, true},
      {"no key-exchange method at all", "", "ssh-ed25519", true, true},
  };
  // The "no guess" case shows that a client whose first method differs is still not ignored when
  // follows is false; a guess is ignored only when it follows and either first algorithm is not
  // the server's.
  for (const auto& c : cases) {
    auto parsed = parse_kexinit(kexinit(c.kex, c.host_key, c.follows));
    ASSERT_TRUE(parsed.ok()) << c.what;
    EXPECT_EQ(parsed->first_kex_packet_follows, c.follows) << c.what;
    EXPECT_EQ(guessed_packet_is_wrong(*parsed, server), c.ignored) << c.what;
  }
}

}  // namespace
}  // namespace tovira::ssh
