#pragma once

// The runtime's own monotonic clock, read only for stage timings and for the time spent inside
// finishing; every other time is a value the host passes.

#include <chrono>
#include <cstdint>

namespace kavor {

// Nanoseconds since an arbitrary origin fixed for the process; never decreases.
inline std::uint64_t monotonic_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace kavor
