// Whether a text parses as an absolute URL, as the WHATWG URL Standard's
// basic URL parser decides it with no base URL: a scheme, then for special
// schemes a valid host (domain through UTS #46 to ASCII, IPv4 or IPv6) and
// port, for other schemes an opaque host or an opaque path. Only the verdict
// is computed; the URL is not serialised.
#pragma once

#include <string_view>

namespace tovira::enroll {

// The text must be UTF-8 (a text that is not is refused).
bool parses_as_absolute_url(std::string_view text);

}  // namespace tovira::enroll
