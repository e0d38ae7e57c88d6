#include "ssh/server.hpp"

#include <boost/asio/steady_timer.hpp>

#include "base/async.hpp"
#include "ssh/auth.hpp"
#include "ssh/connection.hpp"
#include "ssh/transport.hpp"

namespace asio = boost::asio;

namespace tovira::ssh {

namespace {

Status clean_or(Status s) {
  if (!s.ok() && is_clean_disconnect(s.error())) return ok_status();
  return s;
}

// Ends the transport when user authentication has not completed within the
// login grace time. Resetting `pending` stops it, also when the timer has
// already fired and its handler waits to run.
void arm_login_grace(asio::steady_timer& timer, const std::shared_ptr<Transport>& transport,
                     const std::shared_ptr<bool>& pending, std::chrono::milliseconds grace) {
  if (grace.count() <= 0) return;
  timer.expires_after(grace);
  timer.async_wait([weak = std::weak_ptr<Transport>(transport), still = std::weak_ptr<bool>(pending),
                    grace](boost::system::error_code ec) {
    auto t = weak.lock();
    if (ec || !t || still.expired()) return;
    t->abort(Error(fmt::format("login grace time expired (no user authentication within {} ms)", grace.count()),
                   make_error_code(TransportErrc::timeout)));
  });
}

asio::awaitable<Status> run_session(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config,
                                    std::unique_ptr<Handler> handler) {
  auto transport = std::make_shared<Transport>(std::move(socket), config);
  asio::steady_timer grace(transport->get_executor());
  auto unauthenticated = std::make_shared<bool>(true);
  arm_login_grace(grace, transport, unauthenticated, config->login_grace_time);
  Status s = co_await transport->handshake();
  if (s.ok()) s = co_await run_userauth(*transport, *config, *handler);
  unauthenticated.reset();
  grace.cancel();
  if (s.ok()) s = co_await run_connection(transport, config, *handler);
  s = clean_or(std::move(s));
  transport->close();
  handler.reset();
  co_return s;
}

}  // namespace

asio::awaitable<Status> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config,
                                         std::unique_ptr<Handler> handler) {
  // The session runs on the socket's executor. Named first: g++ 12 may
  // destroy temporaries inside a co_await expression twice.
  const asio::any_io_executor ex = socket.get_executor();
  auto session = run_session(std::move(socket), std::move(config), std::move(handler));
  auto joined = async::run_on(ex, std::move(session));
  co_return co_await std::move(joined);
}

}  // namespace tovira::ssh
