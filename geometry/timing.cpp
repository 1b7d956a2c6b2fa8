/*
 * Accumulates per-thread nanosecond durations in seven slots. trace_start reads the switch and
 * clears the slots, trace_clock takes a starting reading, and each mark adds the time since the
 * previous reading to one slot.
 */
#include "geometry/timing.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kavor {
namespace {

thread_local std::array<std::uint64_t, 7> trace{};
thread_local bool trace_enabled = false;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void trace_start() {
  const char* value = std::getenv("KAVOR_STAGE_TIMINGS");
  // Any other value, such as "true" or "10", leaves timings off.
  trace_enabled = value != nullptr && std::strcmp(value, "1") == 0;
  trace.fill(0);
}

// When timings are off, mark returns early, so this 0 is never subtracted from.
std::uint64_t trace_clock() { return trace_enabled ? now_ns() : 0; }

void mark(std::uint64_t& last, int k) {
  if (!trace_enabled) return;
  const std::uint64_t now = now_ns();
  trace[static_cast<std::size_t>(k)] += now - last;
  last = now;
}

bool trace_copy(std::uint64_t* out, std::size_t count) {
  if (out == nullptr || count != trace.size() || !trace_enabled) return false;
  std::memcpy(out, trace.data(), sizeof(std::uint64_t) * trace.size());
  return true;
}

}  // namespace kavor
