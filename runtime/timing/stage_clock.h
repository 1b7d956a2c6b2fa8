#pragma once

// The runtime's own monotonic clock and its switch: read only for stage timings (output plans, the
// journal writer) and for the time spent inside finishing; every other time is a value the host
// passes.

#include <cstdint>

namespace kavor {

// Nanoseconds since an arbitrary origin fixed for the process; never decreases.
std::uint64_t monotonic_ns() noexcept;

// Whether stage timings are asked for: the environment variable KAVOR_STAGE_TIMINGS holds exactly
// "1". Read anew at every call, so each caller decides when its answer is taken (a plan at its
// preparation, a journal writer at its creation).
bool stage_timings_enabled() noexcept;

}  // namespace kavor
