// Forward slots: how many direct-tcpip forwards SSH connections hold,
// relay-wide and per source IP address. A connection keeps every slot it
// took until it ends.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tovira::relay {

class ConnLimiter {
 public:
  ConnLimiter();

  // Takes one slot for a connection from `peer` (no per-IP test without a
  // peer). The relay-wide test and increment are separate steps, so opens
  // racing on different connections may overshoot `max_conns` by at most
  // their number; the per-IP test and increment are one step.
  bool acquire(const std::optional<boost::asio::ip::address>& peer, uint64_t per_ip_limit, uint64_t max_conns);

  // Gives back `n` slots of one connection.
  void release(const std::optional<boost::asio::ip::address>& peer, uint64_t n);

  uint64_t active() const { return active_.load(); }
  // The per-IP count, or nothing when the address has no entry.
  std::optional<uint64_t> per_ip_count(const boost::asio::ip::address& ip) const;

 private:
  struct KeyedHash {
    uint64_t k0, k1;
    size_t operator()(const boost::asio::ip::address& a) const;
  };

  std::atomic<uint64_t> active_{0};
  mutable std::mutex mu_;
  std::unordered_map<boost::asio::ip::address, uint64_t, KeyedHash> per_ip_counts_;
};

// The slots one connection holds; dropping it gives them all back.
class HeldForwardSlots {
 public:
  HeldForwardSlots(std::shared_ptr<ConnLimiter> limiter, std::optional<boost::asio::ip::address> peer,
                   uint64_t per_ip_limit, uint64_t max_conns)
      : limiter_(std::move(limiter)), peer_(std::move(peer)), per_ip_limit_(per_ip_limit), max_conns_(max_conns) {}
  ~HeldForwardSlots() { limiter_->release(peer_, held_); }
  HeldForwardSlots(const HeldForwardSlots&) = delete;
  HeldForwardSlots& operator=(const HeldForwardSlots&) = delete;

  // True when a slot was taken; it stays held until this object is dropped.
  bool acquire() {
    if (!limiter_->acquire(peer_, per_ip_limit_, max_conns_)) return false;
    ++held_;
    return true;
  }
  uint64_t held() const { return held_; }

 private:
  std::shared_ptr<ConnLimiter> limiter_;
  std::optional<boost::asio::ip::address> peer_;
  uint64_t per_ip_limit_;
  uint64_t max_conns_;
  uint64_t held_ = 0;
};

}  // namespace tovira::relay
