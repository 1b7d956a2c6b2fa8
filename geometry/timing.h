#pragma once

// Per-thread stage timings of the last reconstruction call: the only module-level state of the
// library. Only the calling thread of a reconstruction marks; pool workers never touch it.

#include <cstddef>
#include <cstdint>

namespace kavor {

// Reads KAVOR_STAGE_TIMINGS (on only for exactly "1") and zeroes the seven slots of this thread.
void trace_start();

// Monotonic clock reading in nanoseconds when timings are on for this thread, else 0.
std::uint64_t trace_clock();

// When timings are on: adds now - last to slot k and sets last to now.
void mark(std::uint64_t& last, int k);

// Copies the seven slots; false (nothing written) for a null out, a count other than 7, or timings
// off on this thread.
bool trace_copy(std::uint64_t* out, std::size_t count);

}  // namespace kavor
