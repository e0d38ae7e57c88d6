#include "enroll/cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovira::enroll {

namespace asio = boost::asio;

EnrollmentCache::EnrollmentCache(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}

asio::awaitable<std::optional<CachedEnrollment>> EnrollmentCache::lookup(std::string token) {
  co_return co_await asio::co_spawn(
      strand_,
      [this, &token]() -> asio::awaitable<std::optional<CachedEnrollment>> {
        auto it = entries_.find(token);
        if (it == entries_.end()) co_return std::nullopt;
        co_return it->second;
      },
      asio::use_awaitable);
}

asio::awaitable<void> EnrollmentCache::store(std::string token, CachedEnrollment value) {
  co_await asio::co_spawn(
      strand_,
      [this, &token, &value]() -> asio::awaitable<void> {
        entries_.insert_or_assign(std::move(token), std::move(value));
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace tovira::enroll
