// The accept loop: one handler and one session task per TCP connection,
// each connection handed to one of the runtime's loops; failed sessions are
// logged; an accept error ends the loop, unless it only ran out of
// descriptors or memory (then it is logged and retried).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "relay/runtime.hpp"
#include "ssh/config.hpp"

namespace tovira::relay {

struct AcceptValues {
  std::shared_ptr<const ssh::ServerConfig> ssh_config;
  std::shared_ptr<p2p::Endpoint> endpoint;
  uint64_t per_ip = 0;
  uint64_t max_conns = 0;
  std::string public_name;
  std::string known_hosts_line;
  // The loop each accepted connection runs on, with all it starts.
  LoopPicker next_loop;
};

// Runs until an accept fails and returns that error. An accept that runs out
// of descriptors, buffers or memory is logged (WARN "accept: {}") and tried
// again after a pause. Await it on an executor that runs one handler at a
// time (the main loop).
boost::asio::awaitable<Status> accept_loop(boost::asio::ip::tcp::acceptor listener, AcceptValues values);

// WARN "session error: {}".
void log_session_error(const Error& error);

}  // namespace tovira::relay
