// The address book of an endpoint: for each endpoint id, the direct
// addresses at which a handshake with that id's key completed, most recently
// used first. Only a completed handshake puts an address there, so addresses
// that anyone may claim for an id (the hints of a token, say) never push out
// one that worked. Thread-safe.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "p2p/identity.hpp"

namespace tovira::p2p {

class AddressBook {
 public:
  // At most `max_ids` ids and `per_id` addresses for each; when full, the
  // least recently used one goes.
  AddressBook(size_t max_ids, size_t per_id) : max_ids_(max_ids), per_id_(per_id) {}

  // The addresses of `id`, most recently used first.
  std::vector<boost::asio::ip::udp::endpoint> lookup(const EndpointId& id) const;

  // A handshake with `id`'s key completed at `address`: both become the
  // most recently used.
  void remember(const EndpointId& id, const boost::asio::ip::udp::endpoint& address);

 private:
  using Entry = std::pair<EndpointId, std::vector<boost::asio::ip::udp::endpoint>>;
  const size_t max_ids_, per_id_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
  std::map<EndpointId, std::list<Entry>::iterator> index_;
};

}  // namespace tovira::p2p
