/*
 * Reads the steady clock as nanoseconds for stage timings, and reports whether KAVOR_STAGE_TIMINGS
 * is exactly "1", consulting the environment afresh at each call.
 */
#include "runtime/timing/stage_clock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kavor {

std::uint64_t monotonic_ns() noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool stage_timings_enabled() noexcept {
  const char* value = std::getenv("KAVOR_STAGE_TIMINGS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace kavor
