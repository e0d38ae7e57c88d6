// What the accept loop hands to every connection it accepts: read-only after
// start-up; copies share the endpoint and the limiter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/endpoint.hpp"
#include "relay/limiter.hpp"

namespace tovira::relay {

struct RelayState {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<ConnLimiter> limiter;
  uint64_t per_ip = 0;
  uint64_t max_conns = 0;
  // The --public text, unchanged.
  std::string public_name;
  std::string known_hosts_line;
};

}  // namespace tovira::relay
