// The enrollment side of one SSH connection: what the enrollment tasks need
// to know about it and the handles they share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keys/keys.hpp"

namespace tovira::p2p {
class Endpoint;
}

namespace tovira::enroll {

class EnrollmentCache;

// Time limits of one exchange with a machine.
struct ExchangeLimits {
  // The whole connect, until the connection is established.
  std::chrono::milliseconds connect{25'000};
  // Each read of the machine's answers, started afresh for every read.
  std::chrono::milliseconds read{20'000};
};

inline constexpr std::string_view kInitialLabel = "ssh";

struct EnrollContext {
  std::shared_ptr<p2p::Endpoint> endpoint;
  // The relay's public name exactly as given on the command line.
  std::string public_name;
  // The relay's own known_hosts line.
  std::string known_hosts_line;
  // The key offered at login; absent until record_offered_key.
  std::optional<keys::PublicKey> offered_key;
  // Names the connection to the machine; "ssh" until record_offered_key.
  std::string label{kInitialLabel};
  // Shared by every copy of one connection's context.
  std::shared_ptr<EnrollmentCache> cache;
  ExchangeLimits limits;
};

// A fresh context for a new connection, with an empty cache whose lock runs
// on a strand of `executor`.
EnrollContext make_enroll_context(boost::asio::any_io_executor executor, std::shared_ptr<p2p::Endpoint> endpoint,
                                  std::string public_name, std::string known_hosts_line);

// Duplicates the texts and the key; shares the endpoint and the cache.
EnrollContext clone_enroll_context(const EnrollContext& context);

// Called when a login is accepted: keeps the key and sets the label.
void record_offered_key(EnrollContext& context, std::string_view user, const keys::PublicKey& key,
                        const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// "<user>@<peer> <fingerprint part>": the user name reduced to at most 32 of
// its ASCII letters, digits, '-', '.', '_' ("ssh" when none), the peer's IP
// address ("relay" when unknown), and characters 8 to 15 of the key's
// SHA-256 fingerprint text.
std::string connection_label(std::string_view user, const keys::PublicKey& key,
                             const std::optional<boost::asio::ip::address>& peer);

}  // namespace tovira::enroll
