/*
 * Implements the relay's per-connection SSH handler: login checks, session channels and forward
 * permissions. A certificate login records the daemon it proves in proven_, which the forward hook
 * consults later; key logins are accepted only for the enrollment user. Session channels are
 * parked by id when opened. A later shell, exec, subsystem or EOF request takes the channel out
 * again and either hands it to a detached enrollment task or answers with the jump banner. Parked
 * entries whose channel has ended are dropped before each new park or forward.
 */
#include "relay/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "enroll/token.hpp"
#include "relay/banner.hpp"
#include "relay/enroll_tasks.hpp"
#include "scp/command_line.hpp"

namespace asio = boost::asio;

namespace tovira::relay {

// The daemon name is the hex of the certificate's Ed25519 signing key. A result also needs a user
// certificate, a known current time, a valid signature and now inside [valid_after, valid_before):
// with 100 and 200, now 199 passes and 200 fails.
std::optional<std::string> proven_daemon(const keys::Certificate& certificate, std::optional<uint64_t> now) {
  if (certificate.signature_key.type() != keys::KeyType::Ed25519) return std::nullopt;
  auto raw = certificate.signature_key.ed25519_raw();
  if (!raw) return std::nullopt;
  std::string daemon = text::hex(*raw);
  if (certificate.cert_type != keys::kUserCertificate) return std::nullopt;
  if (!now) return std::nullopt;
  if (!certificate.verify_signature().ok()) return std::nullopt;
  if (!(certificate.valid_after <= *now && *now < certificate.valid_before)) return std::nullopt;
  return daemon;
}

namespace {

std::optional<boost::asio::ip::address> ip_of(const std::optional<asio::ip::tcp::endpoint>& peer) {
  if (!peer) return std::nullopt;
  return peer->address();
}

}  // namespace

RelayHandler::RelayHandler(RelayState state, enroll::EnrollContext context,
                           std::optional<asio::ip::tcp::endpoint> peer)
    : state_(std::move(state)),
      context_(std::move(context)),
      peer_(peer),
      slots_(state_.limiter, ip_of(peer), state_.per_ip, state_.max_conns) {}

std::unique_ptr<RelayHandler> new_relay_handler(asio::any_io_executor executor, const RelayState& state,
                                                std::optional<asio::ip::tcp::endpoint> peer) {
  // Each handler gets its own enrollment context on the connection's executor; the enrollment
  // tasks later receive clones of it.
  auto context = enroll::make_enroll_context(std::move(executor), state.endpoint, state.public_name,
                                             state.known_hosts_line);
  return std::make_unique<RelayHandler>(state, std::move(context), peer);
}

std::string RelayHandler::peer_log() const { return peer_text(peer_); }

std::optional<ssh::Channel> RelayHandler::take_parked(uint32_t channel_id) {
  auto it = parked_.find(channel_id);
  if (it == parked_.end()) return std::nullopt;
  ssh::Channel channel = std::move(it->second);
  parked_.erase(it);
  return channel;
}

// ---- authentication ----

asio::awaitable<bool> RelayHandler::check_key_login(std::string_view user, const keys::PublicKey& key) {
  // Plain key logins succeed only for the enrollment user, and the offered key is recorded in the
  // context together with the peer.
  if (user != kEnrollUser) co_return false;
  enroll::record_offered_key(context_, user, key, peer_);
  co_return true;
}

asio::awaitable<bool> RelayHandler::check_certificate_login(std::string_view user,
                                                            const keys::Certificate& certificate) {
  auto daemon = proven_daemon(certificate, unix_now());
  if (!daemon) co_return false;
  TV_INFO(log::kRelay, "{}: certificate {} for daemon {}", peer_log(), text::escape_controls(certificate.key_id),
          *daemon);
  enroll::record_offered_key(context_, user, certificate.key, peer_);
  // Each accepted certificate adds its daemon to proven_ for the rest of the connection's life.
  proven_.insert(std::move(*daemon));
  co_return true;
}

// ---- session channels ----

void RelayHandler::drop_ended_parked() {
  std::erase_if(parked_, [](const auto& entry) { return entry.second.ended(); });
}

asio::awaitable<ssh::OpenAnswer> RelayHandler::park_session_channel(ssh::Session& session, ssh::Channel channel) {
  drop_ended_parked();
  // Ended channels are pruned first, so only live ones count toward max_parked_sessions; at that
  // limit a new session channel is refused.
  if (parked_.size() >= session.config().max_parked_sessions)
    co_return ssh::OpenAnswer::refuse(ssh::OpenFailure::resource_shortage);
  const uint32_t id = channel.id();
  // insert_or_assign replaces any handle already stored under this id.
  parked_.insert_or_assign(id, std::move(channel));
  co_return ssh::OpenAnswer::accept();
}

asio::awaitable<void> RelayHandler::send_jump_banner(ssh::Session& session, uint32_t channel_id) {
  // Letting go of a parked handle drops what it queued; the banner goes out either way.
  (void)take_parked(channel_id);
  // The request that leads here is granted (when it asked for a reply), so
  // that clients waiting for the answer go on to show the banner.
  (void)co_await session.channel_success(channel_id);
  const std::string banner = jump_banner(state_.public_name);
  (void)co_await session.send_data(channel_id, wire::ByteView(reinterpret_cast<const uint8_t*>(banner.data()),
                                                              banner.size()));
  (void)co_await session.send_exit_status(channel_id, 1);
  (void)co_await session.close(channel_id);
}

asio::awaitable<Status> RelayHandler::shell_request(ssh::Session& session, uint32_t channel_id) {
  co_await send_jump_banner(session, channel_id);
  co_return ok_status();
}

asio::awaitable<Status> RelayHandler::exec_request(ssh::Session& session, uint32_t channel_id,
                                                   wire::Bytes command) {
  const std::string decoded =
      text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(command.data()), command.size()));
  const std::string command_text(text::trim_white_space(decoded));
  const auto words = scp::split_words(command_text);

  // Only an exec whose first word is scp and whose remaining words parse as an scp command line
  // goes to scp enrollment; anything else falls through to the token check and then to the banner.
  if (!words.empty() && words.front() == "scp") {
    auto request = scp::read_scp_command_line(std::span(words).subspan(1));
    if (request) {
      auto channel = take_parked(channel_id);
      // No parked channel means it was never parked or was already taken, so the request ends
      // without a success reply.
      if (!channel) co_return ok_status();
      (void)co_await session.channel_success(channel_id);
      TV_INFO(log::kRelay, "{}: scp {} {}", peer_log(), request->recursive ? "-r" : "",
              text::escape_controls(shorten_text(request->path)));
      // Each task gets its own clone of the context, so the handler's copy stays available for
      // later channels.
      auto context = enroll::clone_enroll_context(context_);
      asio::co_spawn(session.executor(),
                     run_scp_enrollment(std::move(context), std::move(*channel),
                                        std::move(request->path), request->recursive),
                     asio::detached);
      co_return ok_status();
    }
  }

  // A command that looks like an enrollment token starts the script enrollment, with the trimmed
  // command passed as the token.
  if (enroll::looks_like_token(command_text)) {
    auto channel = take_parked(channel_id);
    if (!channel) co_return ok_status();
    (void)co_await session.channel_success(channel_id);
    TV_INFO(log::kRelay, "{}: exec enrollment {}", peer_log(), text::escape_controls(shorten_text(command_text)));
    auto context = enroll::clone_enroll_context(context_);
    asio::co_spawn(session.executor(), run_script_enrollment(std::move(context), command_text, std::move(*channel)),
                   asio::detached);
    co_return ok_status();
  }

  co_await send_jump_banner(session, channel_id);
  co_return ok_status();
}

asio::awaitable<Status> RelayHandler::subsystem_request(ssh::Session& session, uint32_t channel_id,
                                                        std::string name) {
  // Only the sftp subsystem is served; any other name gets a channel failure and leaves the
  // channel parked.
  if (name != "sftp") {
    (void)co_await session.channel_failure(channel_id);
    co_return ok_status();
  }
  auto channel = take_parked(channel_id);
  if (!channel) co_return ok_status();
  (void)co_await session.channel_success(channel_id);
  TV_INFO(log::kRelay, "{}: sftp", peer_log());
  auto context = enroll::clone_enroll_context(context_);
  asio::co_spawn(session.executor(), run_sftp_enrollment(std::move(context), std::move(*channel)), asio::detached);
  co_return ok_status();
}

asio::awaitable<Status> RelayHandler::channel_eof(ssh::Session&, uint32_t channel_id) {
  // EOF on a channel that no request claimed closes it; a channel already handed to a task is no
  // longer parked, so nothing happens here.
  auto channel = take_parked(channel_id);
  if (channel) (void)co_await channel->close();
  co_return ok_status();
}

}  // namespace tovira::relay
