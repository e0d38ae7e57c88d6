#include "relay/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <random>

#include "base/async.hpp"
#include "base/listen.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "relay/handler.hpp"
#include "relay/relay_state.hpp"
#include "ssh/server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace tovira::relay {

// The SSH layer's texts may quote the client, so controls are escaped.
void log_session_error(const Error& error) {
  TV_WARN(log::kRelay, "session error: {}", text::escape_controls(error.text()));
}

namespace {

// Errors of finished sessions, waiting for the loop. Unbounded: a session
// never waits to report. Touched only on the accept loop's executor; the
// sessions on other loops post their reports there.
struct ErrorQueue {
  explicit ErrorQueue(asio::any_io_executor ex) : ex(ex), wake(ex) {}
  asio::any_io_executor ex;
  async::Broadcast wake;
  std::deque<Error> errors;

  void push(Error error) {
    asio::post(ex, [this, e = std::move(error)]() mutable {
      errors.push_back(std::move(e));
      wake.wake_all();
    });
  }
};

}  // namespace

asio::awaitable<Status> accept_loop(tcp::acceptor listener, AcceptValues values) {
  auto ex = co_await asio::this_coro::executor;
  RelayState state{
      .endpoint = values.endpoint,
      .limiter = std::make_shared<ConnLimiter>(),
      .per_ip = values.per_ip,
      .max_conns = values.max_conns,
      .public_name = values.public_name,
      .known_hosts_line = values.known_hosts_line,
  };
  // Sessions may outlive this loop only with the process, which ends when it returns;
  // the queue is shared so a late report never touches freed memory.
  auto queue = std::make_shared<ErrorQueue>(ex);
  std::minstd_rand coin(std::random_device{}());

  boost::system::error_code ec;
  listener.non_blocking(true, ec);
  if (ec) co_return Error::from_code(ec);

  for (;;) {
    // Which of the two is looked at first this turn.
    const bool errors_first = (coin() & 1) != 0;
    if (errors_first && !queue->errors.empty()) {
      log_session_error(queue->errors.front());
      queue->errors.pop_front();
      continue;
    }
    tcp::endpoint peer;
    // The connection's loop, behind a strand of its own: the SSH layer runs
    // a connection's work on its socket's strand.
    tcp::socket socket(asio::make_strand(values.next_loop()));
    listener.accept(socket, peer, ec);
    if (!ec) {
      auto handler = new_relay_handler(socket.get_executor(), state, peer);
      auto socket_ex = socket.get_executor();
      asio::co_spawn(socket_ex, ssh::serve_connection(std::move(socket), values.ssh_config, std::move(handler)),
                     [queue](std::exception_ptr e, Status s) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           queue->push(Error(ex.what()));
                         } catch (...) {
                           queue->push(Error("session task failed"));
                         }
                       } else if (!s.ok()) {
                         queue->push(std::move(s).error());
                       }
                     });
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      if (!net::is_resource_exhaustion(ec)) co_return Error::from_code(ec);
      // Out of descriptors or memory: the connection stays in the backlog
      // and is taken once some are free again.
      TV_WARN(log::kRelay, "accept: {}", ec.message());
      asio::steady_timer pause(ex, net::kAcceptPause);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (!queue->errors.empty()) {
      log_session_error(queue->errors.front());
      queue->errors.pop_front();
      continue;
    }
    // Nothing ready: wait for either. Both waits lose nothing when abandoned.
    auto readable = listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    auto woken = queue->wake.wait();
    auto either = std::move(readable) || std::move(woken);
    (void)co_await std::move(either);
  }
}

}  // namespace tovira::relay
