#include "enroll/fetch.hpp"

#include "enroll/cache.hpp"
#include "enroll/exchange.hpp"

namespace tovira::enroll {

boost::asio::awaitable<Result<Enrollment>> fetch_enrollment(std::string token, const EnrollContext& context) {
  if (auto cached = co_await context.cache->lookup(token)) {
    if (auto* e = std::get_if<Enrollment>(&*cached)) co_return std::move(*e);
    co_return Error(std::get<std::string>(std::move(*cached)));
  }
  if (!context.offered_key) co_return Error(std::string(kNoOfferedKey));

  Result<Enrollment> result = co_await enroll_with_machine(context.endpoint, context.public_name,
                                                           context.known_hosts_line, token, *context.offered_key,
                                                           context.label, context.limits);
  CachedEnrollment value = result.ok() ? CachedEnrollment(result.value()) : CachedEnrollment(result.error().alternate());
  co_await context.cache->store(token, std::move(value));
  co_return result;
}

}  // namespace tovira::enroll
