// The connection protocol over an in-memory link: default answers to
// requests, refused channel types, malformed messages, messages for channels
// not open, and the order in which requests reach the channel's owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/connection_core.hpp"  // the channel queue, which some tests look into
#include "conn_connection_fixture.hpp"

namespace tovira::ssh::testing {
namespace {

// A row of the default-answer table: the request name sent on a fresh session channel, whether it
// asks for a reply, the message types the server sends back before the marker's refusal, and
// whether the request ends up in the channel's queue.
struct RequestCase {
  const char* name;
  bool want_reply;
  std::vector<int> answer;  // message types sent back
  bool queued;              // whether the request lands in the channel's queue
};

class DefaultRequestAnswers : public ConnectionTest, public ::testing::WithParamInterface<RequestCase> {};

// Opens client channel 3 and sends the bare request, then uses the marker to collect the answers;
// the marker's refusal comes after the request is handled, so the list is complete when
// types_before_marker returns.
TEST_P(DefaultRequestAnswers, AnswersAsTheTableSays) {
  const auto& c = GetParam();
  size_t queued = 0;
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(3);
    link->send(channel_request(id, c.name, c.want_reply));
    auto types = co_await types_before_marker();
    EXPECT_EQ(types, c.answer);
    {
      // The queue is shared with the connection's reader, so its size is read under the state's
      // mutex; it is copied into `queued` so the check can run after serve returns.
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

// By this table pty-req is accepted (99) and x11-req and env are refused (100), in each case only
// when a reply is wanted; window-change and signal are never answered; only the agent request,
// keepalive and unknown names are queued; and the agent request brings back type 82 whether or not
// a reply was asked for.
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

// Every global request, named or not and with or without want-reply, must get exactly the one-byte
// reply 82, checked per name before the next is sent.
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

// The refusal must match byte for byte: type 92, the client's number 42, the reason code, the
// description and the tag "en". The empty marker list shows no second message followed, and the
// empty call list shows the type never reached the handler.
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

// Each malformed message must end the connection with protocol_error and a failed result. The call
// list stays at the one open, so the bad message never reached the handler, not even the malformed
// session open.
TEST_P(MalformedMessages, EndTheConnectionWithAProtocolError) {
  serve([&]() -> asio::awaitable<void> {
    uint32_t id = co_await open(1);
    link->send(GetParam().message(id));
    for (;;) {
      Bytes m = co_await link->recv();
      // recv gives an empty message once the link is closed, so the loop drains whatever the
      // server sent before disconnecting.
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

// In the window-adjust case, 0xffffffff added to the 1,048,576-byte window open() grants by
// default passes 2^32; the data case sends 2^21 + 1 bytes in one message.
INSTANTIATE_TEST_SUITE_P(
    Messages, MalformedMessages,
    ::testing::Values(
        MalformedCase{"session open with bytes left", [](uint32_t) { return with_extra_byte(open_session(9)); }},
        MalformedCase{"direct-tcpip open without originator port",
                      [](uint32_t) {
                        // open_forward ends with the originator port, a four-byte integer; cutting
                        // those bytes leaves the message one field short.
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
                        // Dropping the last byte leaves the string's length field claiming five
                        // bytes where only four follow.
                        Bytes b = channel_data(id, wire::as_bytes("hello"));
                        b.pop_back();
                        return b;
                      }},
        MalformedCase{"window adjust with bytes left", [](uint32_t id) { return with_extra_byte(window_adjust(id, 1)); }},
        MalformedCase{"channel request without want-reply",
                      [](uint32_t id) {
                        // A channel request for exec that stops after the name: no want-reply
                        // boolean and no command.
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
                        // The body is shaped like a failure reply, a name list and a
                        // partial-success flag, so what the test checks is the message type
                        // arriving here.
                        w.u8(51).string("publickey").boolean(false);
                        return std::move(w).take();
                      }},
        MalformedCase{"client sends USERAUTH_PK_OK", [](uint32_t) { return Bytes{60, 0, 0, 0, 0, 0, 0, 0, 0}; }}),
    [](const auto& info) {
      std::string n;
      // gtest parameter names take only letters, digits and underscores, so every other character
      // becomes '_'; the cast to unsigned char keeps isalnum defined for bytes above 127.
      for (char ch : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(ConnectionTest, MessagesForChannelsNotOpenAreDroppedUnanswered) {
  handler.on_forward = [&](Session&, Channel, ForwardRequest) -> asio::awaitable<OpenAnswer> {
    co_return OpenAnswer::refuse(OpenFailure::connect_failed);
  };
  serve([&]() -> asio::awaitable<void> {
    // The session open takes server number 0, so the forward open below gets 1, which the handler
    // sees as "forward 1 nowhere:22" and refuses.
    uint32_t id = co_await open(1);
    // A refused channel gets a number that is never open.
    link->send(open_forward(2, "nowhere"));
    Bytes refusal = co_await link->recv();
    EXPECT_EQ(refusal[0], 92);
    // Three numbers no channel holds: 1 (the refused channel), 7 and the largest u32. Each gets
    // all seven kinds of channel message, and the empty marker list below shows none drew a reply,
    // a close or a disconnect.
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
    // Data goes out before the first request; the exec with want-reply is answered 99, addressed
    // to the client's number 5, by the handler's default.
    uint32_t id = co_await open(5);
    link->send(channel_data(id, wire::as_bytes("early")));
    link->send(exec_request(id, "cat", true));
    Bytes success = co_await link->recv();
    EXPECT_EQ(success, (Bytes{99, 0, 0, 0, 5}));
    link->send(exec_request(id, "again", false));
    // The subsystem name travels as a string; the handler refuses every subsystem, hence type 100.
    link->send(channel_request(id, "subsystem", true, wire::Writer().string("sftp").bytes()));
    Bytes failure = co_await link->recv();
    EXPECT_EQ(failure, (Bytes{100, 0, 0, 0, 5}));
    link->send(channel_eof(id));
    auto types = co_await types_before_marker();
    EXPECT_TRUE(types.empty());  // the exec without want-reply got no success

    Channel& ch = handler.parked.at(id);
    std::vector<std::string> seen;
    // Five messages were put on the channel; the owner takes them one at a time and must see data
    // and requests interleaved as sent, the exec without a reply included.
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
  // The handler saw the requests and the end of file in the same order as the owner.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"session 0", "exec 0 cat", "exec 0 again", "subsystem 0 sftp",
                                                      "eof 0"}));
}

}  // namespace
}  // namespace tovira::ssh::testing
