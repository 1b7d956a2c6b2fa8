#pragma once

// What a component fill works on and what it gives back: the frame with the detector's working
// memory, and the sums of the component it filled.

#include <bit>
#include <cstddef>
#include <cstdint>

#include "detector/frame.h"

namespace kavor {

// floor(n / divisor) for every n < 2^21 (every pixel index of a frame) by one multiply and shift:
// the fills need the row of a pixel, and the width is a run-time value.
class RowDivider {
 public:
  // With s = 21 + ceil(log2 d) and m = ceil(2^s / d), (n * m) >> s == n / d for all n < 2^21
  // (the round-up method: the error m * d - 2^s is below d <= 2^(s - 21)). m < 2^23, so n * m
  // stays far inside 64 bits.
  explicit RowDivider(std::uint32_t divisor)
      : shift_(kIndexBits + (divisor <= 1 ? 0 : std::bit_width(divisor - 1))),
        multiplier_(((std::uint64_t{1} << shift_) + divisor - 1) / divisor) {}
  std::uint32_t operator()(std::uint32_t n) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * multiplier_) >> shift_);
  }

 private:
  unsigned shift_;
  std::uint64_t multiplier_;
};

// The statistics of one component, as a fill sums them.
struct Blob {
  std::uint32_t area = 0;
  std::uint32_t peak = 0;
  std::uint64_t intensity_sum = 0;
  // Column and row sums weighted by value. Integers, so exact whatever order the pixels come in;
  // below 2^53 for any frame of at most 2^21 pixels, so also exact once converted to f64.
  std::uint64_t column_sum = 0;
  std::uint64_t row_sum = 0;
  bool edge = false;
  bool saturated = false;
};

// One frame and the detector's working memory for it, borrowed for the frame.
struct FillFrame {
  const std::uint8_t* image;
  // Bit p % 64 of word p / 64 is set once a fill has reached pixel p in this frame.
  std::uint64_t* visited;
  // Room for one entry per pixel of the frame: the run fill's stack, which never holds a run twice.
  std::uint32_t* stack;
  std::uint32_t width;
  std::uint32_t height;
  RowDivider row_of;
};

// Fills the component whose first pixel in raster order is `seed` (foreground, not yet visited)
// and returns its statistics (of a component of one pixel only the area). Marks the component's
// pixels in `visited`, all of which come after the seed; a component of one pixel may stay
// unmarked, since nothing meets it again.
using Fill = Blob (*)(const FillFrame& frame, std::uint32_t seed);

}  // namespace kavor
