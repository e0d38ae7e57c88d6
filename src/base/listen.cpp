/*
 * Splits a listen text into a literal IP endpoint or a host name and port, resolves the name when
 * needed, and opens a listening acceptor on the first resulting address that accepts one. Parsing
 * runs before any socket work, and a parse error returns without resolving. is_resource_exhaustion
 * sorts accept failures into the ones a loop should wait out, by system error number.
 */
#include "base/listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

namespace tovira::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listen text split into what to bind: a literal address, or a name and a
// port for the resolver.
struct ListenTarget {
  // Set only when the host text is an IPv4 address or a bracketed IPv6 address; then host stays
  // empty and the resolver is skipped.
  std::optional<tcp::endpoint> literal;
  std::string host;
  uint16_t port = 0;
};

// Accepts one to five ASCII digits, so the value never passes 99999 and cannot overflow; "080"
// gives 80, "65536" and "" give nullopt.
std::optional<uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

Result<ListenTarget> parse_listen(std::string_view text) {
  // The last colon splits host from port, so "[::1]:443" gives host "[::1]". "::1:443" gives host
  // "::1", which is not IPv4 and so goes to the resolver as a name.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address: no port");
  std::string_view host = text.substr(0, colon);
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return Error("invalid port value");
  boost::system::error_code ec;
  // A bracketed text that fails to parse as IPv6 falls through to the resolver with its brackets
  // kept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return ListenTarget{tcp::endpoint(v6, *port), {}, *port};
  } else {
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) return ListenTarget{tcp::endpoint(v4, *port), {}, *port};
  }
  // For example "localhost:8080" becomes host "localhost" and port 8080, left for the resolver.
  return ListenTarget{std::nullopt, std::string(host), *port};
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> bind_listener(std::string listen) {
  auto executor = co_await asio::this_coro::executor;
  TV_CO_TRY(ListenTarget target, parse_listen(listen));
  std::vector<tcp::endpoint> addresses;
  if (target.literal) {
    addresses.push_back(*target.literal);
  } else {
    // Asio's resolver runs getaddrinfo on a thread of its own, not on a worker.
    tcp::resolver resolver(executor);
    // numeric_service makes the resolver take the port as a number rather than look it up as a
    // service name.
    const std::string port = std::to_string(target.port);
    auto [ec, results] = co_await resolver.async_resolve(target.host, port,
                                                         tcp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from_code(ec);
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
  }
  if (addresses.empty()) co_return Error("could not resolve to any address");

  boost::system::error_code last;
  // Addresses are tried in resolver order; a failure at any of open, option, bind or listen moves
  // on to the next, and the failed acceptor closes its socket on destruction.
  for (const auto& address : addresses) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) co_return std::move(acceptor);
    last = ec;
  }
  // Only the error from the last address tried is reported.
  co_return Error::from_code(last);
}

// Errors outside the system and generic categories are never treated as exhaustion.
bool is_resource_exhaustion(const boost::system::error_code& ec) {
  // Accept reports the system's error numbers; an equal number of another
  // category means something else.
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace tovira::net
