/*
 * Builds each connection's enrollment context and the label that names it. The user name is
 * filtered, the peer address is written in a fixed text form, and a piece of the key's fingerprint
 * is appended. record_offered_key is where a login's key and label enter the context;
 * clone_enroll_context copies the context, so copies share the endpoint and cache pointers.
 */
#include "enroll/context.hpp"

#include <fmt/format.h>

#include <array>

#include "enroll/cache.hpp"

namespace tovira::enroll {

namespace {

constexpr size_t kMaxUserChars = 32;

bool user_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// IPv6 text in the RFC 5952 form: lower-case hex without leading zeros, the
// longest run of two or more zero groups (the first of equal runs) as "::",
// and an IPv4-mapped address as "::ffff:" and the dotted IPv4 address.
std::string ipv6_text(const std::array<unsigned char, 16>& b) {
  // An IPv4-mapped address is ten zero bytes followed by 0xff 0xff, and it prints in dotted form,
  // e.g. ::ffff:192.0.2.1.
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. For 2001:db8:0:0:1:0:0:1, both runs
    // have length 2 and the one at group 2 wins, giving 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as 0, not as "::".
  if (best_len < 2) best = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // After "::" the last character is already a colon, so no separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string peer_text(const std::optional<boost::asio::ip::address>& peer) {
  if (!peer) return "relay";
  if (peer->is_v4()) return peer->to_v4().to_string();
  return ipv6_text(peer->to_v6().to_bytes());
}

}  // namespace

EnrollContext make_enroll_context(boost::asio::any_io_executor executor, std::shared_ptr<p2p::Endpoint> endpoint,
                                  std::string public_name, std::string known_hosts_line) {
  EnrollContext c;
  c.endpoint = std::move(endpoint);
  c.public_name = std::move(public_name);
  c.known_hosts_line = std::move(known_hosts_line);
  c.cache = std::make_shared<EnrollmentCache>(std::move(executor));
  return c;
}

EnrollContext clone_enroll_context(const EnrollContext& context) { return context; }

std::string connection_label(std::string_view user, const keys::PublicKey& key,
                             const std::optional<boost::asio::ip::address>& peer) {
  std::string user_part;
  for (char c : user) {
    // The limit counts kept characters, so dropped ones do not use it up.
    if (user_part.size() == kMaxUserChars) break;
    if (user_char(c)) user_part.push_back(c);
  }
  if (user_part.empty()) user_part = "ssh";
  // The part taken below starts at index 7, skipping the "SHA256:" prefix. A text of 7 characters
  // or fewer gives an empty part.
  const std::string fingerprint = key.fingerprint_sha256();
  // After "SHA256:", the first 8 characters of the base64 digest.
  const std::string fp_part = fingerprint.size() > 7 ? fingerprint.substr(7, 8) : std::string();
  return fmt::format("{}@{} {}", user_part, peer_text(peer), fp_part);
}

void record_offered_key(EnrollContext& context, std::string_view user, const keys::PublicKey& key,
                        const std::optional<boost::asio::ip::tcp::endpoint>& peer) {
  context.offered_key = key;
  std::optional<boost::asio::ip::address> address;
  if (peer) address = peer->address();
  context.label = connection_label(user, key, address);
}

}  // namespace tovira::enroll
