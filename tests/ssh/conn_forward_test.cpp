// The connection protocol over an in-memory link: the hold a pending
// direct-tcpip open puts on the connection, handler calls that wait on the
// client, the channel limit, and channel and connection ends as a handle
// sees them, from the connection's own thread and from another.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "conn_connection_fixture.hpp"

namespace tovira::ssh::testing {
namespace {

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
