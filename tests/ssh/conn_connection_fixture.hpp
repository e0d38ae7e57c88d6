// The fixture of the connection-protocol tests: a handler that records
// every call and parks session channels, and a test that serves one
// connection over an in-memory link with it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conn_harness.hpp"
#include "ssh/connection.hpp"
#include "ssh/handler.hpp"

namespace tovira::ssh::testing {

// Parks session channels, records every call, and lets a test decide
// direct-tcpip opens and exec requests.
struct RecordingHandler : Handler {
  std::vector<std::string> calls;
  std::map<uint32_t, Channel> parked;
  std::function<asio::awaitable<OpenAnswer>(Session&, Channel, ForwardRequest)> on_forward;
  std::function<asio::awaitable<Status>(Session&, uint32_t)> on_shell;

  asio::awaitable<OpenAnswer> park_session_channel(Session&, Channel channel) override {
    calls.push_back(fmt::format("session {}", channel.id()));
    parked[channel.id()] = std::move(channel);
    co_return OpenAnswer::accept();
  }
  asio::awaitable<OpenAnswer> open_forward_channel(Session& s, Channel channel, ForwardRequest req) override {
    calls.push_back(fmt::format("forward {} {}:{}", channel.id(), req.host, req.port));
    if (on_forward) co_return co_await on_forward(s, std::move(channel), std::move(req));
    co_return OpenAnswer::refuse(OpenFailure::connect_failed);
  }
  asio::awaitable<Status> shell_request(Session& s, uint32_t id) override {
    calls.push_back(fmt::format("shell {}", id));
    if (on_shell) co_return co_await on_shell(s, id);
    co_return co_await s.channel_success(id);
  }
  asio::awaitable<Status> exec_request(Session& s, uint32_t id, Bytes command) override {
    calls.push_back(fmt::format("exec {} {}", id, wire::as_text(command)));
    co_return co_await s.channel_success(id);
  }
  asio::awaitable<Status> subsystem_request(Session& s, uint32_t id, std::string name) override {
    calls.push_back(fmt::format("subsystem {} {}", id, name));
    co_return co_await s.channel_failure(id);
  }
  asio::awaitable<Status> channel_eof(Session&, uint32_t id) override {
    calls.push_back(fmt::format("eof {}", id));
    co_return ok_status();
  }
};

class ConnectionTest : public LinkTest {
 protected:
  RecordingHandler handler;

  void serve(std::function<asio::awaitable<void>()> client, std::chrono::seconds limit = 20s) {
    run([this]() { return run_connection(link, config, handler); }, std::move(client), limit);
  }

  // Opens session channel `sender` and checks the confirmation.
  asio::awaitable<uint32_t> open(uint32_t sender, uint32_t window = 1 << 20, uint32_t max_packet = 32768) {
    link->send(open_session(sender, window, max_packet));
    Bytes m = co_await link->recv();
    wire::Reader r(m);
    EXPECT_EQ(r.u8(), 91);
    EXPECT_EQ(r.u32(), sender);
    auto id = r.u32().value_or(~0u);
    EXPECT_EQ(r.u32(), config->channel_window);
    EXPECT_EQ(r.u32(), config->channel_max_packet);
    co_return id;
  }

  // Starts the parked channel's owner: one read, whose bytes land in `into`.
  void read_once(uint32_t id, std::string& into) {
    asio::co_spawn(
        io,
        [this, id, &into]() -> asio::awaitable<void> {
          uint8_t buf[64];
          auto n = co_await handler.parked.at(id).read(buf);
          if (n.ok()) into.assign(reinterpret_cast<char*>(buf), *n);
        },
        asio::detached);
  }

  // Opens a channel of an unknown type as a marker and returns the message
  // types the server sent before the marker's refusal.
  asio::awaitable<std::vector<int>> types_before_marker() {
    link->send(open_channel_of_type("marker@test", 0xabcdef));
    std::vector<int> types;
    for (;;) {
      auto m = co_await link->recv_within(5s);
      if (!m || m->empty()) {
        types.push_back(-1);
        co_return types;
      }
      types.push_back((*m)[0]);
      if ((*m)[0] == 92) {
        types.pop_back();
        co_return types;
      }
    }
  }
};

}  // namespace tovira::ssh::testing
