#pragma once

// Filling one 4-connected foreground component from its first pixel in raster order and summing
// its statistics. Nearly every marker fits a small window, where a bit-mask fill takes it whole;
// whatever does not goes to the run fill.

#include <cstdint>

#include "detector/blob.h"

namespace kavor {

// The window fill where the component fits its window, else the run fill.
Blob fill_component(const FillFrame& frame, std::uint32_t seed);

}  // namespace kavor
