// An SSH server on 127.0.0.1 whose session channels serve the enrollment tree
// for the subsystem "sftp" through the relay's enrollment task, for driving
// with the real sftp client. Any public key logs in. Arguments: a token and
// a directory holding cert.pub, known_hosts and config; every connection's
// cache starts with that token enrolled (notice "enrollment notice\n") and
// every other token of the form "tovira" + 40 x "b" failed. Prints
// "PORT <n>" on standard output.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <map>
#include <thread>

#include "enroll/cache.hpp"
#include "enroll/context.hpp"
#include "keys/keys.hpp"
#include "relay/enroll_tasks.hpp"
#include "ssh/server.hpp"
#include "ssh/test_server.hpp"

namespace asio = boost::asio;
using namespace tovira;

namespace {

using ssh::testing::read_file;

struct Fixture {
  std::string token;
  enroll::Enrollment enrollment;
};

class TreeHandler : public ssh::Handler {
 public:
  explicit TreeHandler(const Fixture& fixture) : fixture_(fixture) {}

  asio::awaitable<bool> check_key_login(std::string_view, const keys::PublicKey&) override { co_return true; }

  asio::awaitable<ssh::OpenAnswer> park_session_channel(ssh::Session&, ssh::Channel channel) override {
    uint32_t id = channel.id();
    parked_.insert_or_assign(id, std::move(channel));
    co_return ssh::OpenAnswer::accept();
  }

  asio::awaitable<Status> subsystem_request(ssh::Session& session, uint32_t channel_id, std::string name) override {
    auto it = parked_.find(channel_id);
    if (name != "sftp" || it == parked_.end()) co_return co_await session.channel_failure(channel_id);
    ssh::Channel channel = std::move(it->second);
    parked_.erase(it);
    (void)co_await session.channel_success(channel_id);
    if (!context_) {
      context_ = enroll::make_enroll_context(session.executor(), nullptr, "relay.test", "relay.test ssh-ed25519 AAAA");
      co_await context_->cache->store(fixture_.token, fixture_.enrollment);
      std::string unknown_token = "tovira" + std::string(40, 'b');
      std::string refusal("machine refused: credential unknown");
      co_await context_->cache->store(std::move(unknown_token), std::move(refusal));
    }
    auto clone = enroll::clone_enroll_context(*context_);
    asio::co_spawn(session.executor(), relay::run_sftp_enrollment(std::move(clone), std::move(channel)),
                   asio::detached);
    co_return ok_status();
  }

 private:
  const Fixture& fixture_;
  std::map<uint32_t, ssh::Channel> parked_;
  std::optional<enroll::EnrollContext> context_;
};

asio::awaitable<void> accept_loop(asio::io_context& io, asio::ip::tcp::acceptor& acceptor,
                                  std::shared_ptr<const ssh::ServerConfig> config, const Fixture& fixture) {
  for (;;) {
    auto strand = asio::make_strand(io);
    auto socket = co_await acceptor.async_accept(strand, asio::use_awaitable);
    auto ex = socket.get_executor();
    auto handler = std::make_unique<TreeHandler>(fixture);
    asio::co_spawn(ex, ssh::serve_connection(std::move(socket), config, std::move(handler)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TOKEN DIR\n", argv[0]);
    return 2;
  }
  Fixture fixture{argv[1], enroll::Enrollment{"box", {}, "enrollment notice\n"}};
  for (const char* name : {"cert.pub", "known_hosts", "config"})
    fixture.enrollment.files.emplace_back(name, read_file(std::string(argv[2]) + "/" + name));

  auto config = std::make_shared<ssh::ServerConfig>();
  if (!ssh::testing::ensure_host_key(*config)) return 1;

  asio::io_context io(2);
  auto acceptor = ssh::testing::announced_listener(io);
  asio::co_spawn(io, accept_loop(io, acceptor, config, fixture), asio::detached);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
}
