// The handler's default answers, and the descriptions of the channel-open
// refusal codes.
#include "ssh/handler.hpp"

namespace asio = boost::asio;

namespace tovira::ssh {

// Maps each refusal code to the text OpenAnswer::refuse sends with it. The switch has no default,
// so any other value cast into the uint32_t enum falls through to "Unknown reason".
std::string_view open_failure_description(OpenFailure code) {
  switch (code) {
    case OpenFailure::administratively_prohibited:
      return "Administratively prohibited";
    case OpenFailure::connect_failed:
      return "Connect failed";
    case OpenFailure::unknown_channel_type:
      return "Unknown channel type";
    case OpenFailure::resource_shortage:
      return "Resource shortage";
  }
  return "Unknown reason";
}

// Both login checks return false unless overridden, so a handler that overrides neither accepts no
// public-key login.
asio::awaitable<bool> Handler::check_key_login(std::string_view, const keys::PublicKey&) { co_return false; }

asio::awaitable<bool> Handler::check_certificate_login(std::string_view, const keys::Certificate&) {
  co_return false;
}

asio::awaitable<OpenAnswer> Handler::park_session_channel(Session&, Channel) {
  co_return OpenAnswer::refuse(OpenFailure::administratively_prohibited);
}

asio::awaitable<OpenAnswer> Handler::open_forward_channel(Session&, Channel, ForwardRequest) {
  co_return OpenAnswer::refuse(OpenFailure::administratively_prohibited);
}

// Each request default answers through Session::channel_failure, which sends
// SSH_MSG_CHANNEL_FAILURE only when the request asked for a reply and clears that record either
// way.
asio::awaitable<Status> Handler::shell_request(Session& session, uint32_t channel_id) {
  co_return co_await session.channel_failure(channel_id);
}

asio::awaitable<Status> Handler::exec_request(Session& session, uint32_t channel_id, wire::Bytes) {
  co_return co_await session.channel_failure(channel_id);
}

asio::awaitable<Status> Handler::subsystem_request(Session& session, uint32_t channel_id, std::string) {
  co_return co_await session.channel_failure(channel_id);
}

asio::awaitable<Status> Handler::channel_eof(Session&, uint32_t) { co_return ok_status(); }

}  // namespace tovira::ssh
