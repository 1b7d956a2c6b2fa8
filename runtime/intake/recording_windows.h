#pragma once

// Recording and replay windows: which groups belong to a recorded take. A take is every trigger
// of one epoch above a bound (what was already under way when the recording started), except
// listed (epoch, trigger) pairs (the groups still pending when it ended). The coordinator holds
// two windows: the recording window tags live groups with the take id while it is open; the
// replay window, installed from the record the recording returned, lets only the take's
// triggers through when the take is pushed again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavor_runtime.h"

namespace kavor {

// A window lists at most this many exclusions: a recording starts with none and its end adds one
// per pending group.
inline constexpr std::size_t kMaxWindowExclusions = KAVOR_MAX_WINDOW_EXCLUSIONS;

struct WindowExclusion {
  std::string epoch_id;
  std::uint64_t trigger_id = 0;
};

struct Window {
  bool active = false;    // a recording is open; never set on the replay window
  std::string epoch_id;   // the epoch the bound applies to
  std::string take_id;    // given to live groups; empty on the replay window
  std::optional<std::uint64_t> bound_trigger_id;  // at or below it, in epoch_id, outside the take
  std::uint64_t start_clock_ns = 0;               // clock_ns of record start; 0 on the replay window
  std::vector<WindowExclusion> exclusions;        // outside the take; at most kMaxWindowExclusions

  // Whether the pair belongs to the take: not when it lies at or below the bound in the window's
  // epoch, not when it is excluded, otherwise yes. `active` plays no part, so an empty window
  // contains every pair.
  bool contains(std::string_view epoch_id, std::uint64_t trigger_id) const noexcept;
};

// The take rule for a group that a live push creates now, at `clock_ns`, in the coordinator's
// locked epoch: the take id it carries, or the empty text. A group of a push whose clock lies
// before an open recording's start was under way when the recording started: it gets no take id
// and widens the window's bound (first giving the window the locked epoch when it has none yet).
// The returned text lives in `recording`, or is a static empty text.
const std::string& live_take_id(Window& recording, const std::string& locked_epoch, std::uint64_t trigger_id,
                                std::uint64_t clock_ns);

// Writes `window` into `out`: every byte zero first, then the epoch view, the bound, `active` and
// the exclusions in list order. The views point into `window`.
void write_record(const Window& window, KavorRecordingWindow& out) noexcept;

// The replay window a host record describes: the epoch, the bound (a non-zero `present` counts
// as present) and the first `exclusion_count` exclusions, texts copied; inactive, no take id,
// start 0, whatever the record's `active` says. Refuses more than kMaxWindowExclusions exclusions
// with std::invalid_argument("invalid replay window") and a bad text view with string_copy's
// "invalid string view".
Window replay_window_from(const KavorRecordingWindow& record);

}  // namespace kavor
