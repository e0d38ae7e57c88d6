// The one way the delivery tasks obtain an enrollment: from the connection's
// cache, or by one exchange with the machine whose outcome is then cached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/error.hpp"
#include "enroll/context.hpp"
#include "enroll/enrollment.hpp"

namespace tovira::enroll {

inline constexpr std::string_view kNoOfferedKey = "no public key was offered for this connection";

// The enrollment for `token` on this connection. A failure is cached as its
// alternate text and served again as an error with that text alone; the
// missing-key failure is not cached. The context must outlive the call.
boost::asio::awaitable<Result<Enrollment>> fetch_enrollment(std::string token, const EnrollContext& context);

}  // namespace tovira::enroll
