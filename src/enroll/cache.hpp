// The per-connection cache of enrollment outcomes, keyed by token text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "enroll/enrollment.hpp"

namespace tovira::enroll {

// A successful enrollment, or the alternate text of a failed attempt.
using CachedEnrollment = std::variant<Enrollment, std::string>;

// Entries are never removed. The map is touched only on the cache's strand,
// which serves as its asynchronous lock: a waiting task is suspended, never
// blocked, and nothing is held across an exchange with a machine.
class EnrollmentCache {
 public:
  explicit EnrollmentCache(boost::asio::any_io_executor executor);

  // A copy of the entry for `token`, if any.
  boost::asio::awaitable<std::optional<CachedEnrollment>> lookup(std::string token);
  // Sets the entry for `token`, replacing one stored meanwhile.
  boost::asio::awaitable<void> store(std::string token, CachedEnrollment value);

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::map<std::string, CachedEnrollment, std::less<>> entries_;
};

}  // namespace tovira::enroll
