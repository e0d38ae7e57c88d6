/*
 * Serializes access to the cache map by running every read and write as a coroutine handed to the
 * cache's strand.
 */
#include "enroll/cache.hpp"

#include "base/async.hpp"

namespace tovira::enroll {

namespace asio = boost::asio;

EnrollmentCache::EnrollmentCache(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}

namespace {

using Entries = std::map<std::string, CachedEnrollment, std::less<>>;

// These two run on the cache's strand.
asio::awaitable<std::optional<CachedEnrollment>> find_entry(const Entries& entries, std::string token) {
  auto it = entries.find(token);
  if (it == entries.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> set_entry(Entries& entries, std::string token, CachedEnrollment value) {
  entries.insert_or_assign(std::move(token), std::move(value));
  co_return;
}

}  // namespace

asio::awaitable<std::optional<CachedEnrollment>> EnrollmentCache::lookup(std::string token) {
  const asio::any_io_executor strand = strand_;
  // The coroutine moves the token into its own frame and, being lazy, touches the map only when
  // run_on starts it. The map is held by reference, so the cache must outlive the call.
  auto op = find_entry(entries_, std::move(token));
  co_return co_await async::run_on(strand, std::move(op));
}

asio::awaitable<void> EnrollmentCache::store(std::string token, CachedEnrollment value) {
  const asio::any_io_executor strand = strand_;
  auto op = set_entry(entries_, std::move(token), std::move(value));
  co_await async::run_on(strand, std::move(op));
}

}  // namespace tovira::enroll
