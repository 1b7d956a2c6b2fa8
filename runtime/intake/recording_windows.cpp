/*
 * Implements the take membership test, the live tagging rule and the conversion of windows to and
 * from host records. live_take_id widens the recording window's bound as early pushes arrive;
 * contains reads that bound and the exclusions.
 */
#include "runtime/intake/recording_windows.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/intake/host_text.h"
#include "runtime/intake/observation.h"

namespace kavor {

bool Window::contains(std::string_view epoch, std::uint64_t trigger_id) const noexcept {
  // The bound applies only in the window's epoch: with bound 7, trigger 7 is outside and 8 inside,
  // while a pair in another epoch passes this test.
  if (epoch == epoch_id && bound_trigger_id && trigger_id <= *bound_trigger_id) return false;
  for (const WindowExclusion& exclusion : exclusions) {
    if (exclusion.trigger_id == trigger_id && exclusion.epoch_id == epoch) return false;
  }
  return true;
}

const std::string& live_take_id(Window& recording, const std::string& locked_epoch, std::uint64_t trigger_id,
                                std::uint64_t clock_ns) {
  // Static, so the returned reference stays valid after the call.
  static const std::string untagged;
  if (!recording.active) return untagged;
  if (clock_ns >= recording.start_clock_ns) {
    return recording.contains(locked_epoch, trigger_id) ? recording.take_id : untagged;
  }
  if (recording.epoch_id.empty()) recording.epoch_id = locked_epoch;
  if (recording.epoch_id == locked_epoch) {
    // value_or(trigger_id) makes the first early trigger the bound, and later ones can only raise
    // it: triggers 5 then 3 keep the bound at 5.
    recording.bound_trigger_id = std::max(recording.bound_trigger_id.value_or(trigger_id), trigger_id);
  }
  return untagged;
}

void write_record(const Window& window, KavorRecordingWindow& out) noexcept {
  // Zeroing first clears the unused exclusion slots and any fields not written below.
  std::memset(&out, 0, sizeof out);
  out.epoch_id = view_of(window.epoch_id);
  out.bound_trigger_id.value = window.bound_trigger_id.value_or(0);
  out.bound_trigger_id.present = window.bound_trigger_id ? 1u : 0u;
  out.active = window.active ? 1u : 0u;
  out.exclusion_count = static_cast<std::uint32_t>(window.exclusions.size());
  for (std::size_t i = 0; i < window.exclusions.size(); ++i) {
    out.exclusions[i].epoch_id = view_of(window.exclusions[i].epoch_id);
    out.exclusions[i].trigger_id = window.exclusions[i].trigger_id;
  }
}

Window replay_window_from(const KavorRecordingWindow& record) {
  if (record.exclusion_count > kMaxWindowExclusions) throw std::invalid_argument("invalid replay window");
  Window window;
  window.epoch_id = string_copy(record.epoch_id);
  if (record.bound_trigger_id.present != 0) window.bound_trigger_id = record.bound_trigger_id.value;
  window.exclusions.reserve(record.exclusion_count);
  for (std::uint32_t i = 0; i < record.exclusion_count; ++i) {
    window.exclusions.push_back({string_copy(record.exclusions[i].epoch_id), record.exclusions[i].trigger_id});
  }
  return window;
}

}  // namespace kavor
