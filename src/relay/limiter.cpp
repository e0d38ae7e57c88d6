/*
 * Counts forward slots relay-wide in an atomic and per peer address in a map guarded by a mutex.
 * The map's hash is keyed with two random values drawn when the limiter is built, so where an
 * address lands in the map differs from one process to the next. Each acquire that succeeds must
 * be matched by a release with the same peer; HeldForwardSlots does this by counting its own
 * slots.
 */
#include "relay/limiter.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace tovira::relay {
namespace {

uint64_t random_u64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0x9e3779b97f4a7c15ull;
  return v;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

}  // namespace

// The map starts with 16 buckets and the two random keys.
ConnLimiter::ConnLimiter() : per_ip_counts_(16, KeyedHash{random_u64(), random_u64()}) {}

size_t ConnLimiter::KeyedHash::operator()(const boost::asio::ip::address& a) const {
  // The family is mixed in first, so IPv4 and IPv6 addresses are hashed apart.
  uint64_t h = mix(k0, a.is_v4() ? 4 : 6);
  if (a.is_v4()) {
    h = mix(h, a.to_v4().to_uint());
  } else {
    auto bytes = a.to_v6().to_bytes();
    uint64_t hi, lo;
    std::memcpy(&hi, bytes.data(), 8);
    std::memcpy(&lo, bytes.data() + 8, 8);
    h = mix(mix(h, hi), lo);
    // The scope id is mixed in because two IPv6 addresses that differ only in scope compare
    // unequal.
    h = mix(h, a.to_v6().scope_id());
  }
  return static_cast<size_t>(mix(h, k1));
}

bool ConnLimiter::acquire(const std::optional<boost::asio::ip::address>& peer, uint64_t per_ip_limit,
                          uint64_t max_conns) {
  if (active_.load() >= max_conns) return false;
  if (peer) {
    std::lock_guard lock(mu_);
    // A new address gets an entry starting at zero.
    uint64_t& count = per_ip_counts_[*peer];
    if (count >= per_ip_limit) return false;
    ++count;
  }
  active_.fetch_add(1);
  return true;
}

void ConnLimiter::release(const std::optional<boost::asio::ip::address>& peer, uint64_t n) {
  if (n == 0) return;
  active_.fetch_sub(n);
  if (!peer) return;
  std::lock_guard lock(mu_);
  auto it = per_ip_counts_.find(*peer);
  if (it == per_ip_counts_.end()) return;
  // An entry is erased rather than left at zero: with a count of 3, releasing 3 removes it, so the
  // map holds only addresses that still hold slots.
  if (it->second <= n) per_ip_counts_.erase(it);
  else it->second -= n;
}

std::optional<uint64_t> ConnLimiter::per_ip_count(const boost::asio::ip::address& ip) const {
  std::lock_guard lock(mu_);
  auto it = per_ip_counts_.find(ip);
  if (it == per_ip_counts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovira::relay
