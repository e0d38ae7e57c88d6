// The address book: where each endpoint id was reached before, tried again
// by later dials to that id. Shared by every home, under a mutex.
#include "p2p/core.hpp"

namespace tovira::p2p {
namespace detail {

std::vector<udp::endpoint> EndpointCore::remembered(const EndpointId& id) {
  std::lock_guard lock(remembered_mu_);
  auto it = remembered_.find(id);
  return it == remembered_.end() ? std::vector<udp::endpoint>{} : it->second;
}

void EndpointCore::remember(const EndpointId& id, const std::vector<udp::endpoint>& addrs) {
  if (addrs.empty()) return;
  std::lock_guard lock(remembered_mu_);
  if (!remembered_.count(id) && remembered_.size() >= kMaxRememberedIds) remembered_.erase(remembered_.begin());
  auto& list = remembered_[id];
  for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) {
    std::erase(list, *it);
    list.insert(list.begin(), *it);
  }
  if (list.size() > kMaxDialAddresses) list.resize(kMaxDialAddresses);
}

}  // namespace detail
}  // namespace tovira::p2p
