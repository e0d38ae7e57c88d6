// Hooks for tests of the endpoint's failure paths.
#pragma once

namespace tovira::p2p::detail {

// The next `n` callbacks from ngtcp2 or GnuTLS into this process throw
// std::bad_alloc, as a failed allocation there would.
void fail_callbacks_for_testing(int n);

}  // namespace tovira::p2p::detail
