#include "ssh/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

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

asio::awaitable<Status> run_session(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config,
                                    std::unique_ptr<Handler> handler) {
  auto transport = std::make_shared<Transport>(std::move(socket), config);
  Status s = co_await transport->handshake();
  if (s.ok()) s = co_await run_userauth(*transport, *config, *handler);
  if (s.ok()) s = co_await run_connection(transport, config, *handler);
  s = clean_or(std::move(s));
  transport->close();
  handler.reset();
  co_return s;
}

}  // namespace

asio::awaitable<Status> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config,
                                         std::unique_ptr<Handler> handler) {
  auto ex = socket.get_executor();
  // Named first: g++ 12 may destroy temporaries inside a co_await expression
  // twice.
  auto session = run_session(std::move(socket), std::move(config), std::move(handler));
  auto joined = asio::co_spawn(ex, std::move(session), asio::use_awaitable);
  co_return co_await std::move(joined);
}

}  // namespace tovira::ssh
