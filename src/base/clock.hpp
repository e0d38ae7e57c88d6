// The wall clock as certificates count it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovira {

// Whole seconds since the Unix epoch; nullopt while the clock says a time
// before it.
inline std::optional<uint64_t> unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace tovira
