// The connection protocol over an in-memory link: default answers, refused
// channel types, malformed messages, flow control both ways, the channel
// queue bound and the hold a pending direct-tcpip open puts on the connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <array>
#include <numeric>
#include <thread>

#include "conn_harness.hpp"
#include "ssh/connection.hpp"
#include "ssh/connection_core.hpp"  // the channel queue, which some tests look into
#include "ssh/handler.hpp"

namespace tovira::ssh::testing {
namespace {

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

struct RequestCase {
  const char* name;
  bool want_reply;
  std::vector<int> answer;  // message types sent back
  bool queued;              // whether the request lands in the channel's queue
};

class DefaultRequestAnswers : public ConnectionTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(DefaultRequestAnswers, AnswersAsTheTableSays) {
  const auto& c = GetParam();
  size_t queued = 0;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(3);
    link->send(channel_request(id, c.name, c.want_reply));
    auto types = co_await types_before_marker();
    EXPECT_EQ(types, c.answer);
    {
      std::lock_guard lock(handler.parked.at(id).state()->mutex);
      queued = handler.parked.at(id).state()->queue.size();
    }
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(queued, c.queued ? 1u : 0u);
  // Nothing but the channel open reached the handler.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0"}));
}

INSTANTIATE_TEST_SUITE_P(Requests, DefaultRequestAnswers,
                         ::testing::Values(RequestCase{"pty-req", true, {99}, false},
                                           RequestCase{"pty-req", false, {}, false},
                                           RequestCase{"x11-req", true, {100}, false},
                                           RequestCase{"x11-req", false, {}, false},
                                           RequestCase{"env", true, {100}, false},
                                           RequestCase{"env", false, {}, false},
                                           RequestCase{"window-change", true, {}, false},
                                           RequestCase{"signal", true, {}, false},
                                           RequestCase{"auth-agent-req@openssh.com", true, {82}, true},
                                           RequestCase{"auth-agent-req@openssh.com", false, {82}, true},
                                           RequestCase{"keepalive@openssh.com", true, {100}, true},
                                           RequestCase{"no-such-request", true, {100}, true},
                                           RequestCase{"no-such-request", false, {}, true}));

TEST_F(ConnectionTest, GlobalRequestsAreRefusedWhateverWantReplySays) {
  serve([&]() -> asio::awaitable<void> {
    for (auto [name, want] : {std::pair{"tcpip-forward", false}, std::pair{"cancel-tcpip-forward", true},
                              std::pair{"streamlocal-forward@openssh.com", true}, std::pair{"other", false}}) {
      link->send(global_request(name, want));
      Bytes m = co_await link->recv();
      EXPECT_EQ(m, Bytes{82}) << name;
    }
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
}

struct TypeCase {
  const char* type;
  uint32_t code;
  const char* description;
};

class RefusedChannelTypes : public ConnectionTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RefusedChannelTypes, RefusedOnceWithCodeAndDescription) {
  const auto& c = GetParam();
  serve([&]() -> asio::awaitable<void> {
    link->send(open_channel_of_type(c.type, 42));
    Bytes m = co_await link->recv();
    wire::Writer expected;
    expected.u8(92).u32(42).u32(c.code).string(c.description).string("en");
    EXPECT_EQ(m, expected.bytes());
    auto rest = co_await types_before_marker();
    EXPECT_TRUE(rest.empty());
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_TRUE(handler.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Types, RefusedChannelTypes,
    ::testing::Values(TypeCase{"x11", 1, "Administratively prohibited"},
                      TypeCase{"forwarded-tcpip", 1, "Administratively prohibited"},
                      TypeCase{"direct-streamlocal@openssh.com", 1, "Administratively prohibited"},
                      TypeCase{"forwarded-streamlocal@openssh.com", 1, "Unsupported channel type"},
                      TypeCase{"auth-agent@openssh.com", 1, "Unsupported channel type"},
                      TypeCase{"tun@openssh.com", 3, "Unknown channel type"}));

struct MalformedCase {
  const char* what;
  std::function<Bytes(uint32_t id)> message;  // id: an open session channel
};

class MalformedMessages : public ConnectionTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedMessages, EndTheConnectionWithAProtocolError) {
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1);
    link->send(GetParam().message(id));
    for (;;) {
      Bytes m = co_await link->recv();
      if (m.empty()) break;  // disconnected
    }
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(link->disconnect_reason, DisconnectReason::protocol_error);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0"}));
}

Bytes with_extra_byte(Bytes b) {
  b.push_back(0);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, MalformedMessages,
    ::testing::Values(
        MalformedCase{"session open with bytes left", [](uint32_t) { return with_extra_byte(open_session(9)); }},
        MalformedCase{"direct-tcpip open without originator port",
                      [](uint32_t) {
                        Bytes b = open_forward(9, "host");
                        b.erase(b.end() - 4, b.end());
                        return b;
                      }},
        MalformedCase{"shell with bytes left", [](uint32_t id) { return with_extra_byte(channel_request(id, "shell", true)); }},
        MalformedCase{"exec with bytes left", [](uint32_t id) { return with_extra_byte(exec_request(id, "ls")); }},
        MalformedCase{"subsystem without a name", [](uint32_t id) { return channel_request(id, "subsystem", true); }},
        MalformedCase{"end of file with bytes left", [](uint32_t id) { return with_extra_byte(channel_eof(id)); }},
        MalformedCase{"data cut short",
                      [](uint32_t id) {
                        Bytes b = channel_data(id, wire::as_bytes("hello"));
                        b.pop_back();
                        return b;
                      }},
        MalformedCase{"window adjust with bytes left", [](uint32_t id) { return with_extra_byte(window_adjust(id, 1)); }},
        MalformedCase{"channel request without want-reply",
                      [](uint32_t id) {
                        wire::Writer w;
                        w.u8(98).u32(id).string("exec");
                        return std::move(w).take();
                      }},
        MalformedCase{"window adjust beyond 2^32", [](uint32_t id) { return window_adjust(id, 0xffffffffu); }},
        MalformedCase{"data beyond the window",
                      [](uint32_t id) { return channel_data(id, Bytes(2097153, 'x')); }},
        MalformedCase{"client sends USERAUTH_SUCCESS", [](uint32_t) { return Bytes{52}; }},
        MalformedCase{"client sends USERAUTH_FAILURE",
                      [](uint32_t) {
                        wire::Writer w;
                        w.u8(51).string("publickey").boolean(false);
                        return std::move(w).take();
                      }},
        MalformedCase{"client sends USERAUTH_PK_OK", [](uint32_t) { return Bytes{60, 0, 0, 0, 0, 0, 0, 0, 0}; }}),
    [](const auto& info) {
      std::string n;
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(ConnectionTest, MessagesForChannelsNotOpenAreDroppedUnanswered) {
  handler.on_forward = [&](Session&, Channel, ForwardRequest) -> asio::awaitable<OpenAnswer> {
    co_return OpenAnswer::refuse(OpenFailure::connect_failed);
  };
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1);
    // A refused channel gets a number that is never open.
    link->send(open_forward(2, "nowhere"));
    Bytes refusal = co_await link->recv();
    EXPECT_EQ(refusal[0], 92);
    for (uint32_t bad : {id + 1, id + 7, 0xffffffffu}) {
      link->send(exec_request(bad, "cat"));
      link->send(channel_request(bad, "shell", true));
      link->send(channel_request(bad, "no-such", true));
      link->send(channel_data(bad, wire::as_bytes("data")));
      link->send(channel_eof(bad));
      link->send(window_adjust(bad, 5));
      link->send(channel_close(bad));
    }
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0", "forward 1 nowhere:22"}));
}

TEST_F(ConnectionTest, RequestsReachTheQueueBeforeTheHandlerInOrder) {
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(5);
    link->send(channel_data(id, wire::as_bytes("early")));
    link->send(exec_request(id, "cat", true));
    Bytes success = co_await link->recv();
    EXPECT_EQ(success, (Bytes{99, 0, 0, 0, 5}));
    link->send(exec_request(id, "again", false));
    link->send(channel_request(id, "subsystem", true, wire::Writer().string("sftp").bytes()));
    Bytes failure = co_await link->recv();
    EXPECT_EQ(failure, (Bytes{100, 0, 0, 0, 5}));
    link->send(channel_eof(id));
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());  // the exec without want-reply got no success

    Channel& ch = handler.parked.at(id);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
      auto m = co_await ch.next_message();
      switch (m.kind) {
        case ChannelMessage::Kind::Data:
          seen.push_back("data " + std::string(wire::as_text(m.data)));
          break;
        case ChannelMessage::Kind::Request:
          seen.push_back("request " + m.request);
          break;
        case ChannelMessage::Kind::Eof:
          seen.push_back("eof");
          break;
        default:
          seen.push_back("other");
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"data early", "request exec", "request exec", "request subsystem", "eof"}));
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0", "exec 0 cat", "exec 0 again", "subsystem 0 sftp",
                                                      "eof 0"}));
}

TEST_F(ConnectionTest, SendsSplitToMaxPacketAndWaitForWindow) {
  Bytes payload(2500);
  std::iota(payload.begin(), payload.end(), 0);
  std::optional<Status> sent;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(8, /*window=*/1000, /*max_packet=*/300);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { sent = co_await handler.parked.at(id).send_data(payload); },
        asio::detached);
    Bytes got;
    size_t packets = 0;
    auto collect = [&](size_t until) -> asio::awaitable<void> {
      while (got.size() < until) {
        Bytes m = co_await link->recv();
        wire::Reader r(m);
        EXPECT_EQ(r.u8(), 94);
        EXPECT_EQ(r.u32(), 8u);
        auto data = r.string();
        CO_ASSERT(data.has_value());
        EXPECT_LE(data->size(), 300u);
        got.insert(got.end(), data->begin(), data->end());
        ++packets;
      }
    };
    co_await collect(1000);
    EXPECT_EQ(got.size(), 1000u);
    // The window is used up: nothing more comes until the client adjusts it.
    auto early = co_await link->recv_within(300ms);
    EXPECT_FALSE(early.has_value());
    EXPECT_FALSE(sent.has_value());
    link->send(window_adjust(id, 5000));
    co_await collect(2500);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(packets, 4u + 5u);  // 1000 as 300+300+300+100, then 1500 in 300s
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->ok());
}

TEST_F(ConnectionTest, ReadingGivesWindowBackSoTheClientCanGoOn) {
  config->channel_window = 64 * 1024;
  const size_t total = 1 << 20;  // 16 windows
  Bytes received;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(2);
    Channel& ch = handler.parked.at(id);
    uint64_t window = config->channel_window, sent = 0;
    Bytes chunk(8192, 'q');
    std::array<uint8_t, 5000> buf;
    while (received.size() < total) {
      while (sent < total && window >= chunk.size()) {
        link->send(channel_data(id, chunk));
        window -= chunk.size();
        sent += chunk.size();
      }
      while (received.size() < sent) {
        auto n = co_await ch.read(buf);
        CO_ASSERT(n.ok() && *n > 0);
        received.insert(received.end(), buf.begin(), buf.begin() + *n);
      }
      // Everything sent was read: the window must come back.
      while (sent < total && window < chunk.size()) {
        Bytes m = co_await link->recv();
        wire::Reader r(m);
        CO_ASSERT(r.u8() == 93 && r.u32() == 2u);
        window += r.u32().value_or(0);
      }
    }
    EXPECT_LE(window, config->channel_window);
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok()) << (result ? fmt::format("{:#}", result->error()) : "");
  EXPECT_EQ(received.size(), total);
}

TEST_F(ConnectionTest, ReadGivesTheDataAloneAndEndsAtEndOfFile) {
  std::string first, second;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(4);
    wire::Writer extended;
    extended.u8(95).u32(id).u32(1).string("on stderr");
    link->send(extended.bytes());
    link->send(exec_request(id, "cmd", false));
    link->send(channel_data(id, wire::as_bytes("abc")));
    link->send(channel_eof(id));
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());
    Channel& ch = handler.parked.at(id);
    std::array<uint8_t, 64> buf;
    auto n = co_await ch.read(buf);
    CO_ASSERT(n.ok());
    first.assign(reinterpret_cast<const char*>(buf.data()), *n);
    n = co_await ch.read(buf);
    CO_ASSERT(n.ok());
    second.assign(reinterpret_cast<const char*>(buf.data()), *n);
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(second, "");
}

// What a client can pile onto a channel that nobody reads: each shape fills
// the queue's 100 entries.
struct OverflowCase {
  const char* what;
  std::function<Bytes(uint32_t id, int i)> message;
};

class QueueOverflow : public ConnectionTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(QueueOverflow, ClosesTheChannelAndTheConnectionGoesOn) {
  config->channel_queue_limit = 100;
  std::optional<ChannelMessage::Kind> seen;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(4);
    for (int i = 0; i < 130; ++i) link->send(GetParam().message(id, i));
    // The reader does not stop: the channel is closed and the next message
    // is answered.
    link->send(global_request("marker@test", true));
    Bytes close = co_await link->recv();
    EXPECT_EQ(close, (Bytes{97, 0, 0, 0, 4}));
    auto answer = co_await link->recv_within(5s);
    EXPECT_TRUE(answer && *answer == Bytes{82});
    // What was queued is dropped: the owner finds the channel gone.
    seen = (co_await handler.parked.at(id).next_message()).kind;
    EXPECT_TRUE(handler.parked.at(id).ended());
    // The channel takes no session request until the client's close; then
    // a new channel works as usual.
    link->send(exec_request(id, "late"));
    link->send(channel_close(id));
    uint32_t next = co_await open(5);
    link->send(exec_request(next, "cat"));
    Bytes success = co_await link->recv();
    EXPECT_EQ(success, (Bytes{99, 0, 0, 0, 5}));
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(seen, ChannelMessage::Kind::Gone);
  ASSERT_GE(handler.calls.size(), 3u);
  EXPECT_EQ(std::count(handler.calls.begin(), handler.calls.end(), "exec 0 late"), 0);
  EXPECT_EQ(handler.calls.back(), "exec 1 cat");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, QueueOverflow,
    ::testing::Values(OverflowCase{"requests of an unknown name",
                                   [](uint32_t id, int) { return channel_request(id, "no-such", false); }},
                      OverflowCase{"refused subsystems",
                                   [](uint32_t id, int) {
                                     return channel_request(id, "subsystem", false, wire::Writer().string("x").bytes());
                                   }},
                      OverflowCase{"data and extended data by turns",
                                   [](uint32_t id, int i) {
                                     if (i % 2 == 0) return channel_data(id, wire::as_bytes("d"));
                                     wire::Writer w;
                                     w.u8(95).u32(id).u32(1).string("e");
                                     return std::move(w).take();
                                   }}),
    [](const auto& info) {
      std::string n;
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(ConnectionTest, RequestsThatNeedNoOwnerNeverFillTheQueue) {
  // OpenSSH sends each SetEnv variable as its own "env" request.
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(6);
    for (int i = 0; i < 150; ++i) link->send(channel_request(id, "env", false));
    link->send(channel_request(id, "pty-req", false));
    link->send(exec_request(id, "true"));
    Bytes success = co_await link->recv();
    EXPECT_EQ(success, (Bytes{99, 0, 0, 0, 6}));
    auto m = co_await handler.parked.at(id).next_message();
    EXPECT_EQ(m.request, "exec");
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
}

TEST_F(ConnectionTest, SmallDataPacketsJoinAndAFullWindowFitsTheQueue) {
  config->channel_window = 64 * 1024;
  config->channel_queue_limit = 100;
  Bytes sent, received;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(7);
    // 8,192 packets of 8 bytes: the whole window, unread.
    for (uint32_t i = 0; i < config->channel_window / 8; ++i) {
      Bytes chunk(8);
      for (size_t k = 0; k < 8; ++k) chunk[k] = static_cast<uint8_t>(i * 8 + k);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      link->send(channel_data(id, chunk));
    }
    link->send(channel_eof(id));
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());  // no close
    Channel& ch = handler.parked.at(id);
    {
      std::lock_guard lock(ch.state()->mutex);
      EXPECT_LE(ch.state()->queue.size(), 100u);
    }
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto n = co_await ch.read(buf);
      CO_ASSERT(n.ok());
      if (*n == 0) break;
      received.insert(received.end(), buf.begin(), buf.begin() + *n);
    }
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(received, sent);
}

TEST_F(ConnectionTest, ForwardOpenHoldsTheWholeConnectionUntilAnswered) {
  asio::steady_timer release(strand, asio::steady_timer::time_point::max());
  bool released = false;
  bool open_reached = false;
  handler.on_forward = [&](Session&, Channel ch, ForwardRequest) -> asio::awaitable<OpenAnswer> {
    open_reached = true;
    // The task starts sending at once; its data must follow the confirmation.
    asio::co_spawn(
        io,
        [](Channel ch) -> asio::awaitable<void> {
          (void)co_await ch.send_data(wire::as_bytes("first bytes"));
          (void)co_await ch.close();
        }(std::move(ch)),
        asio::detached);
    while (!released) co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return OpenAnswer::accept();
  };
  std::optional<Status> session_send;
  std::string session_received;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1, /*window=*/10, /*max_packet=*/10);
    read_once(id, session_received);
    link->send(open_forward(2, "machine", 22));
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !open_reached; ++i) {
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    CO_ASSERT(open_reached);
    // While the open waits: the session channel's data is held back, and
    // the client's next messages (data, a window adjust) are not taken.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const Bytes data(20, 's');
          session_send = co_await handler.parked.at(id).send_data(data);
        },
        asio::detached);
    link->send(channel_data(id, wire::as_bytes("hello")));
    link->send(window_adjust(id, 10));
    auto quiet = co_await link->recv_within(300ms);
    EXPECT_FALSE(quiet.has_value()) << "sent type " << (quiet ? int((*quiet)[0]) : -1) << " during the open";
    EXPECT_EQ(session_received, "");

    released = true;
    release.cancel();
    // The answer comes first, then everything that was held.
    Bytes confirmation = co_await link->recv();
    CO_ASSERT(!confirmation.empty() && confirmation[0] == 91);
    wire::Reader cr(confirmation);
    cr.u8();
    EXPECT_EQ(cr.u32(), 2u);
    uint32_t forward_id = cr.u32().value_or(0);
    size_t session_bytes = 0;
    bool forward_data = false, forward_close = false;
    while (session_bytes < 20 || !forward_data || !forward_close) {
      auto m = co_await link->recv_within(5s);
      CO_ASSERT(m && !m->empty());
      wire::Reader r(*m);
      auto type = r.u8();
      auto recipient = r.u32();
      CO_ASSERT(type && recipient);
      if (*recipient == 1) {
        CO_ASSERT(*type == 94);
        session_bytes += m->size() - 9;
      } else {
        CO_ASSERT(*recipient == 2);
        if (*type == 94) forward_data = true;
        if (*type == 97) {
          EXPECT_TRUE(forward_data) << "close before data";
          forward_close = true;
        }
      }
    }
    EXPECT_EQ(session_bytes, 20u);
    EXPECT_EQ(session_received, "hello");
    link->send(channel_close(forward_id));
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  ASSERT_TRUE(session_send && session_send->ok());
}

// A link whose writes wait while a key exchange is under way, as the
// transport's do once its hold buffer is full; the exchange completes only
// when the connection reads (message 250 stands for the client's part).
class KexGateLink : public FakeLink {
 public:
  explicit KexGateLink(asio::any_io_executor ex) : FakeLink(ex), gate_(ex, asio::steady_timer::time_point::max()) {}
  void close_gate() { gate_closed_ = true; }
  asio::awaitable<Result<Bytes>> read_packet() override {
    for (;;) {
      auto p = co_await FakeLink::read_packet();
      if (p.ok() && !p->empty() && (*p)[0] == 250) {
        gate_closed_ = false;
        gate_.cancel();
        continue;
      }
      co_return p;
    }
  }
  asio::awaitable<Status> write_packet(wire::ByteView payload) override {
    while (gate_closed_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return co_await FakeLink::write_packet(payload);
  }

 private:
  bool gate_closed_ = false;
  asio::steady_timer gate_;
};

TEST_F(ConnectionTest, ForwardOpenAnswerIsNotStuckBehindAKeyExchange) {
  auto gated = std::make_shared<KexGateLink>(strand);
  link = gated;
  handler.on_forward = [&](Session&, Channel, ForwardRequest) -> asio::awaitable<OpenAnswer> {
    gated->close_gate();
    co_return OpenAnswer::refuse(OpenFailure::connect_failed);
  };
  std::string session_received;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1);
    read_once(id, session_received);
    link->send(open_forward(2, "machine", 22));
    // What the client sent before its part of the exchange comes first.
    link->send(channel_data(id, wire::as_bytes("hello")));
    link->send(global_request("keepalive@openssh.com", true));
    link->send(Bytes{250});
    auto refusal = co_await link->recv_within(5s);
    CO_ASSERT(refusal && !refusal->empty());
    EXPECT_EQ((*refusal)[0], 92);
    // Then the messages read meanwhile are handled, in order.
    auto answer = co_await link->recv_within(5s);
    EXPECT_TRUE(answer && *answer == Bytes{82});
    EXPECT_EQ(session_received, "hello");
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
}

TEST_F(ConnectionTest, HandlerCallWaitingForWindowGetsItFromBehindTheNextRequest) {
  // The shell call sends more than the client's window; the client's next
  // messages are an end of file (which waits for the call) and then the
  // window the call needs.
  handler.on_shell = [&](Session& s, uint32_t id) -> asio::awaitable<Status> {
    const Bytes data(25, 'b');
    TV_CO_CHECK(co_await s.send_data(id, data));
    co_return co_await s.channel_success(id);
  };
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1, /*window=*/10, /*max_packet=*/10);
    link->send(channel_request(id, "shell", true));
    link->send(channel_eof(id));
    link->send(window_adjust(id, 10));
    link->send(window_adjust(id, 10));
    size_t got = 0;
    bool success = false;
    while (!success) {
      auto m = co_await link->recv_within(5s);
      CO_ASSERT(m && !m->empty());
      if ((*m)[0] == 94) got += m->size() - 9;
      success = (*m)[0] == 99;
    }
    EXPECT_EQ(got, 25u);
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0", "shell 0", "eof 0"}));
}

class LinkEnd : public ConnectionTest, public ::testing::WithParamInterface<bool> {};

// A handler call waiting on the client (for window that never comes) while
// the reader waits for that call: the link's end still ends the connection,
// whether the link fails without anything left to read (a time-out) or the
// client disconnects.
TEST_P(LinkEnd, StopsAHandlerCallWaitingForTheClient) {
  const bool client_ends = GetParam();
  bool shell_started = false;
  handler.on_shell = [&](Session& s, uint32_t id) -> asio::awaitable<Status> {
    shell_started = true;
    const Bytes data(25, 'b');
    co_return co_await s.send_data(id, data);
  };
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1, /*window=*/0);
    link->send(channel_request(id, "shell", true));
    link->send(channel_eof(id));  // the reader waits for the shell call
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !shell_started; ++i) {
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    CO_ASSERT(shell_started);
    if (client_ends)
      link->client_disconnect();
    else
      link->fail(Error("inactivity time-out expired", make_error_code(TransportErrc::timeout)));
  });
  ASSERT_TRUE(result.has_value());
  if (client_ends) {
    EXPECT_TRUE(result->ok());
  } else {
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(is_transport_error(result->error(), TransportErrc::timeout));
  }
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0", "shell 0"}));
}

INSTANTIATE_TEST_SUITE_P(Ends, LinkEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ClientDisconnects" : "LinkFails"; });

TEST_F(ConnectionTest, OpensBeyondTheChannelLimitAreRefusedAsResourceShortage) {
  config->max_channels = 3;
  auto refusal = [](uint32_t sender) {
    wire::Writer w;
    w.u8(92).u32(sender).u32(4).string("Resource shortage").string("en");
    return std::move(w).take();
  };
  serve([&]() -> asio::awaitable<void> {
    uint32_t first = co_await open(10);
    co_await open(11);
    co_await open(12);
    link->send(open_session(13));
    Bytes session_refused = co_await link->recv();
    EXPECT_EQ(session_refused, refusal(13));
    link->send(open_forward(14, "machine"));
    Bytes forward_refused = co_await link->recv();
    EXPECT_EQ(forward_refused, refusal(14));
    // Closed by both sides, a channel no longer counts.
    link->send(channel_close(first));
    Bytes closed = co_await link->recv();
    EXPECT_EQ(closed, (Bytes{97, 0, 0, 0, 10}));
    co_await open(15);
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0", "session 1", "session 2", "session 3"}));
}

TEST_F(ConnectionTest, RefusedForwardOpenReleasesTheHeldSends) {
  asio::steady_timer release(strand, asio::steady_timer::time_point::max());
  bool released = false;
  handler.on_forward = [&](Session&, Channel, ForwardRequest) -> asio::awaitable<OpenAnswer> {
    while (!released) co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return OpenAnswer::refuse(OpenFailure::connect_failed);
  };
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1);
    link->send(open_forward(2, "machine", 22));
    link->send(global_request("keepalive@openssh.com", true));
    auto quiet = co_await link->recv_within(200ms);
    EXPECT_FALSE(quiet.has_value());
    released = true;
    release.cancel();
    Bytes refusal = co_await link->recv();
    CO_ASSERT(!refusal.empty());
    EXPECT_EQ(refusal[0], 92);
    // Only now is the global request read and answered.
    Bytes answer = co_await link->recv();
    EXPECT_EQ(answer, Bytes{82});
    auto sent = co_await handler.parked.at(id).send_data(wire::as_bytes("after"));
    EXPECT_TRUE(sent.ok());
    Bytes data = co_await link->recv();
    EXPECT_EQ(data[0], 94);
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
}

TEST_F(ConnectionTest, ClientCloseIsAnsweredAndTheHandleSeesCloseThenGone) {
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(6);
    link->send(channel_close(id));
    Bytes answer = co_await link->recv();
    EXPECT_EQ(answer, (Bytes{97, 0, 0, 0, 6}));
    Channel& ch = handler.parked.at(id);
    auto first = co_await ch.next_message();
    auto second = co_await ch.next_message();
    Status late = co_await ch.send_data(wire::as_bytes("late"));
    EXPECT_EQ(first.kind, ChannelMessage::Kind::Close);
    EXPECT_EQ(second.kind, ChannelMessage::Kind::Gone);
    EXPECT_FALSE(late.ok());
    // The number is not open any more: a request on it is dropped.
    link->send(exec_request(id, "cat"));
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());
    link->client_disconnect();
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0"}));
}

TEST_F(ConnectionTest, ConnectionEndMakesWaitingHandlesGone) {
  std::optional<Status> blocked_send;
  std::optional<ChannelMessage::Kind> waited;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1, /*window=*/0);
    Channel ch = std::move(handler.parked.at(id));
    asio::co_spawn(
        io,
        [&, c = &ch]() -> asio::awaitable<void> {
          const Bytes data(10, 'x');
          blocked_send = co_await c->send_data(data);
        },
        asio::detached);
    auto none = co_await link->recv_within(100ms);
    EXPECT_FALSE(none.has_value());
    link->client_disconnect();
    waited = (co_await ch.next_message()).kind;
    asio::steady_timer t(io, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  });
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(waited, ChannelMessage::Kind::Gone);
  ASSERT_TRUE(blocked_send.has_value());
  EXPECT_FALSE(blocked_send->ok());
}

TEST_F(ConnectionTest, HandleWorksFromATaskOnAnotherThread) {
  asio::io_context other;
  auto guard = asio::make_work_guard(other);
  std::thread thread([&] { other.run(); });
  const size_t total = 300000;
  std::optional<Status> sent;
  std::string echoed_request;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(9, /*window=*/65536, /*max_packet=*/16384);
    Channel ch = std::move(handler.parked.at(id));
    asio::co_spawn(
        other,
        // Captureless: the coroutine outlives the lambda object.
        [](Channel ch, std::string* request, std::optional<Status>* result, size_t n) -> asio::awaitable<void> {
          auto m = co_await ch.next_message();
          *request = std::string(wire::as_text(m.data));
          Bytes payload(n);
          std::iota(payload.begin(), payload.end(), 0);
          *result = co_await ch.send_data(payload);
          (void)co_await ch.send_eof();
          (void)co_await ch.close();
        }(std::move(ch), &echoed_request, &sent, total),
        asio::detached);
    link->send(channel_data(id, wire::as_bytes("go")));
    Bytes got;
    for (;;) {
      auto m = co_await link->recv_within(10s);
      CO_ASSERT(m.has_value());
      wire::Reader r(*m);
      uint8_t type = r.u8().value_or(0);
      if (type == 94) {
        r.u32();
        auto data = r.string();
        got.insert(got.end(), data->begin(), data->end());
        link->send(window_adjust(id, static_cast<uint32_t>(data->size())));
      } else if (type == 97) {
        break;
      }
    }
    CO_ASSERT(got.size() == total);
    for (size_t i = 0; i < total; ++i) CO_ASSERT(got[i] == static_cast<uint8_t>(i));
    link->send(channel_close(id));
    link->client_disconnect();
  });
  guard.reset();
  thread.join();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(echoed_request, "go");
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->ok());
}

}  // namespace
}  // namespace tovira::ssh::testing
