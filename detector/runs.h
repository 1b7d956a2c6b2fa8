#pragma once

// The run fill: any component, a run (a row's maximal segment of foreground) at a time. Runs are
// found from the foreground and visited masks a 64-pixel word at a time, so a large component
// costs about one look per word of its rows, and a thin stroke a walk along its pixels.

#include <cstdint>

#include "detector/blob.h"

namespace kavor {

// A Fill: the component of `seed`, its runs marked in `visited` as they are found.
Blob fill_runs(const FillFrame& frame, std::uint32_t seed);

}  // namespace kavor
