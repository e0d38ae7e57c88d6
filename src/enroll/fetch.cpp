#include "enroll/fetch.hpp"

#include "enroll/cache.hpp"
#include "enroll/exchange.hpp"

namespace tovira::enroll {

boost::asio::awaitable<Result<Enrollment>> fetch_enrollment(std::string token, const EnrollContext& context) {
  // Awaitables are made before they are awaited, so that no temporary with a
  // destructor lives inside a co_await expression (g++ 12 mishandles those).
  auto lookup = context.cache->lookup(token);
  std::optional<CachedEnrollment> cached = co_await std::move(lookup);
  if (cached) {
    if (auto* e = std::get_if<Enrollment>(&*cached)) co_return std::move(*e);
    co_return Error(std::get<std::string>(std::move(*cached)));
  }
  if (!context.offered_key) co_return Error(std::string(kNoOfferedKey));

  auto attempt = enroll_with_machine(context.endpoint, context.public_name, context.known_hosts_line, token,
                                     *context.offered_key, context.label, context.limits);
  Result<Enrollment> result = co_await std::move(attempt);
  CachedEnrollment value = result.ok() ? CachedEnrollment(result.value()) : CachedEnrollment(result.error().alternate());
  auto store = context.cache->store(token, std::move(value));
  co_await std::move(store);
  co_return result;
}

}  // namespace tovira::enroll
