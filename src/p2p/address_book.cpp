/*
 * Keeps the book as a list of id and address pairs in recency order, plus a map from each id to
 * its list node, so remember() can move an entry to the front without searching; one mutex guards
 * both.
 */
#include "p2p/address_book.hpp"

#include <algorithm>

namespace tovira::p2p {

using boost::asio::ip::udp;

std::vector<udp::endpoint> AddressBook::lookup(const EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return {};
  return it->second->second;
}

void AddressBook::remember(const EndpointId& id, const udp::endpoint& address) {
  if (max_ids_ == 0 || per_id_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it != index_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
  } else {
    if (entries_.size() >= max_ids_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(id, std::vector<udp::endpoint>{});
    index_[id] = entries_.begin();
  }
  auto& list = entries_.front().second;
  // Erasing first keeps each address once, and the resize drops the oldest.
  std::erase(list, address);
  list.insert(list.begin(), address);
  if (list.size() > per_id_) list.resize(per_id_);
}

}  // namespace tovira::p2p
