// A byte buffer for key material: move-only, and overwritten with zeros when
// it is destroyed, so secrets do not linger in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/wire.hpp"

namespace tovira::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : buf_(size) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : buf_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : buf_(std::move(other.buf_)) { other.buf_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wire::secure_zero(buf_);
      buf_ = std::move(other.buf_);
      other.buf_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wire::secure_zero(buf_); }

  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }
  std::span<uint8_t> span() { return buf_; }
  std::span<const uint8_t> view() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace tovira::crypto
