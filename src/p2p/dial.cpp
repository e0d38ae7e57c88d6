// Dialling, on the caller's executor, which becomes the connection's home:
// the addresses of an endpoint id (the address book, the static table, the
// hints), one handshake attempt per address at once, each on a UDP socket of
// its own connected to that address; the first handshake that completes
// with the id's key wins, and only its address goes into the address book.
#include "p2p/core.hpp"

namespace tovira::p2p {
namespace detail {

void EndpointCore::add_dialled(const std::shared_ptr<ConnCore>& c) {
  std::lock_guard lock(dialled_mu_);
  dialled_[c.get()] = c;
}

void EndpointCore::remove_dialled(ConnCore* c) {
  std::lock_guard lock(dialled_mu_);
  dialled_.erase(c);
}

std::optional<udp::endpoint> EndpointCore::dial_bind_address(const udp::endpoint& to) const {
  // A family the endpoint has a socket of; that socket's address, when it
  // names one, is the source address of the dial.
  for (const auto& s : sockets_) {
    if (s->local.address().is_v6() != to.address().is_v6()) continue;
    return udp::endpoint(s->local.address(), 0);
  }
  return std::nullopt;
}

awaitable<Result<std::shared_ptr<ConnCore>>> EndpointCore::connect(EndpointId id, std::vector<AddressHint> hints,
                                                                   std::string alpn, std::chrono::milliseconds limit) {
  if (shut_) co_return Error("the endpoint is shut down");
  if (alpn.empty() || alpn.size() > 255) co_return Error("bad protocol identifier");
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;

  // Addresses that carried a handshake with this key before come first,
  // then the operator's table, then the hints, which anyone may write.
  std::vector<udp::endpoint> addrs;
  auto add = [&](udp::endpoint a) {
    if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
      a = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port());
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  };
  for (auto& a : book_.lookup(id)) add(a);
  for (auto& e : table_)
    if (e.id == id) add(e.address);
  bool unusable_hints = false;
  for (auto& h : hints) {
    if (auto* ip = std::get_if<IpSocketHint>(&h))
      add(ip->address);
    else
      unusable_hints = true;
  }

  // One attempt per address of a family the endpoint has, all at once.
  std::vector<std::pair<udp::endpoint, udp::endpoint>> targets;  // (bind, peer)
  for (auto& a : addrs) {
    if (auto bind = dial_bind_address(a)) targets.emplace_back(*bind, a);
    if (targets.size() == kMaxDialAddresses) break;
  }
  if (targets.empty()) {
    if (!addrs.empty()) co_return Error("no known address of a usable family for this endpoint id");
    if (unusable_hints)
      co_return Error("no direct address for this endpoint id (relay servers and custom transports are not supported)");
    co_return Error("no known address for this endpoint id");
  }

  auto waiter = std::make_shared<asio::steady_timer>(home);
  std::vector<std::shared_ptr<ConnCore>> attempts;
  struct Cleanup {
    std::vector<std::shared_ptr<ConnCore>>& attempts;
    std::shared_ptr<ConnCore> keep;
    ~Cleanup() {
      for (auto& a : attempts) {
        a->dial_waiter_.reset();
        if (a != keep) a->close_now(0, "", Error("dial abandoned"));
      }
    }
  } cleanup{attempts, nullptr};

  std::optional<Error> first_error;
  for (auto& [bind, addr] : targets) {
    auto port = open_udp_port(home, bind, &addr);
    if (!port.ok()) {
      if (!first_error) first_error = std::move(port).error();
      continue;
    }
    auto c = std::make_shared<ConnCore>(shared_from_this(), home, std::move(port).value(), false, addr);
    c->dial_waiter_ = waiter;
    if (auto st = c->init_client(id, alpn, limit); !st.ok()) {
      if (!first_error) first_error = st.error();
      continue;
    }
    add_dialled(c);
    attempts.push_back(c);
    c->start_reading();
    c->flush();
  }

  for (;;) {
    std::shared_ptr<ConnCore> winner;
    std::optional<Error> decisive, last;
    size_t open = 0;
    for (auto& a : attempts) {
      if (a->state_ == ConnCore::State::Established) {
        winner = a;
        break;
      }
      if (a->state_ == ConnCore::State::Closed) {
        if (a->decisive_error_ && !decisive) decisive = a->closed_error();
        last = a->closed_error();
      } else {
        ++open;
      }
    }
    if (winner) {
      cleanup.keep = winner;
      book_.remember(id, winner->remote_);
      co_return winner;
    }
    if (decisive) co_return *decisive;
    if (open == 0) {
      if (last && !is_timed_out(*last)) co_return *last;
      if (first_error) co_return *first_error;
      co_return Error("timed out", std::make_error_code(std::errc::timed_out));
    }
    if (Clock::now() >= deadline) co_return Error("timed out", std::make_error_code(std::errc::timed_out));
    waiter->expires_at(deadline);
    boost::system::error_code ec;
    co_await waiter->async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace detail

using detail::ConnHandle;

awaitable<Result<Connection>> Endpoint::connect(EndpointId id, std::vector<AddressHint> hints, std::string_view alpn,
                                                std::chrono::milliseconds limit) {
  auto core = core_;
  std::string protocol(alpn);
  auto dial = core->connect(id, std::move(hints), std::move(protocol), limit);
  auto r = co_await std::move(dial);
  if (!r.ok()) co_return std::move(r).error();
  co_return Connection(std::make_shared<ConnHandle>(std::move(r).value()));
}

}  // namespace tovira::p2p
