/*
 * Checks which accept failures is_resource_exhaustion counts as transient. Running out of
 * descriptors, buffers or memory counts, whether it comes as a raw errno value under the system or
 * generic category or as asio's named error. Every other failure does not count, and neither does
 * a default-constructed error_code. The category decides as much as the number: EMFILE under
 * asio's misc category is a different error and is not retried.
 */
#include "base/listen.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace tovira::net {
namespace {

TEST(AcceptError, ResourceExhaustionIsRetriedEverythingElseEndsTheLoop) {
  using boost::system::error_code;
  const auto& sys = boost::system::system_category();
  struct Case {
    error_code ec;
    bool retried;
  };
  const Case cases[] = {
      {error_code(EMFILE, sys), true},
      {error_code(ENFILE, sys), true},
      {error_code(ENOBUFS, sys), true},
      {error_code(ENOMEM, sys), true},
      {boost::asio::error::no_descriptors, true},
      {boost::asio::error::no_buffer_space, true},
      {boost::asio::error::no_memory, true},
      {error_code(EMFILE, boost::system::generic_category()), true},
      {error_code(EBADF, sys), false},
      {error_code(EINVAL, sys), false},
      {error_code(ENOTSOCK, sys), false},
      {error_code(EPERM, sys), false},
      {error_code(ECONNABORTED, sys), false},
      {boost::asio::error::operation_aborted, false},
      {error_code(), false},
      // The same numbers under another category are other errors.
      {error_code(EMFILE, boost::asio::error::get_misc_category()), false},
      {error_code(ENOMEM, boost::asio::error::get_netdb_category()), false},
  };
  // to_string prints the category and the value, so a failing expectation names its case.
  for (const auto& c : cases) EXPECT_EQ(is_resource_exhaustion(c.ec), c.retried) << c.ec.to_string();
}

}  // namespace
}  // namespace tovira::net
