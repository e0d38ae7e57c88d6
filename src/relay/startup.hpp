// Start-up: from the command line to a bound listener and the start-up lines,
// then the hand-over to the accept loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "keys/keys.hpp"
#include "p2p/endpoint.hpp"
#include "relay/cli.hpp"
#include "relay/runtime.hpp"
#include "ssh/config.hpp"

namespace tovira::relay {

// The log-filter environment variable; "tovira_relay=info" is always added.
inline constexpr const char* kLogFilterEnv = "TOVIRA_RELAY_LOG";
// Context of a failed peer-to-peer endpoint bind.
inline constexpr std::string_view kEndpointBindContext = "binding peer-to-peer endpoint";

// What start-up hands to the accept loop.
struct ServeValues {
  std::shared_ptr<const ssh::ServerConfig> ssh_config;
  boost::asio::ip::tcp::acceptor listener;
  std::string public_name;
  std::string known_hosts_line;
  std::shared_ptr<p2p::Endpoint> endpoint;
  uint64_t per_ip = 0;
  uint64_t max_conns = 0;
};

// Raises the soft limit on open descriptors to the hard limit, so that the
// connections the relay holds are bounded by what the system grants rather
// than by the customary soft default of 1024. A failure leaves the limit as
// it was. Called first thing in main, before the runtime exists.
void raise_descriptor_limit();

// Installs the process-wide log sink: colours unless NO_COLOR holds a
// non-empty valid UTF-8 value; the filter from TOVIRA_RELAY_LOG plus
// "tovira_relay=info".
void init_logging();

// The SSH server settings: the host key alone, 3 s before a refused
// authentication request is answered (0 s for the first), 3600 s inactivity
// time-out, TCP no-delay on accepted sockets; everything else at the SSH
// layer's defaults.
std::shared_ptr<const ssh::ServerConfig> build_ssh_config(keys::PrivateKey host_key);

// The three lines written once the listener is bound.
std::vector<std::string> startup_lines(std::string_view listen, std::string_view fingerprint,
                                       std::string_view public_name, std::string_view known_hosts_line);

// The whole of start-up, then serving; runs on the calling (main) thread,
// whose own loop runs the asynchronous steps and the accept loop. A help
// request or usage error ends the process inside.
Status relay_main(Runtime& runtime, const std::vector<std::string>& args);

}  // namespace tovira::relay
