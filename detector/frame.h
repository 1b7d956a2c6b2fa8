#pragma once

// The frame every detector works on: a packed Mono8 image, rows top to bottom, pixels left to
// right, no padding between rows. Shared by the scan, the fills and the detector above them.

#include <cstddef>
#include <cstdint>

namespace kavor {

inline constexpr int kFrameWidth = 1440;
inline constexpr int kFrameHeight = 1080;
inline constexpr std::size_t kFrameSize = 1555200;
// A pixel of this value or more is foreground.
inline constexpr std::uint32_t kForegroundThreshold = 128;

static_assert(kFrameSize == static_cast<std::size_t>(kFrameWidth) * kFrameHeight);

// Every pixel index of a frame fits in this many bits.
inline constexpr unsigned kIndexBits = 21;
static_assert(kFrameSize < (std::size_t{1} << kIndexBits));

}  // namespace kavor
