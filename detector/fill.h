#pragma once

// Filling one 4-connected foreground component from its first pixel in raster order and summing
// its statistics. Two fills give the same component: a bit-mask fill over a small window, which
// takes nearly every marker, and the run fill, which takes any component a row segment at a time.

#include <cstddef>
#include <cstdint>

namespace kavor {

// floor(n / divisor) for every n < 2^21 (every pixel index of a frame) by one multiply and shift:
// the fills need the row of a pixel, and the width is a run-time value.
class RowDivider {
 public:
  explicit RowDivider(std::uint32_t divisor);
  std::uint32_t operator()(std::uint32_t n) const {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * multiplier_) >> shift_);
  }

 private:
  std::uint64_t multiplier_;
  unsigned shift_;
};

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

// The window fill where the component fits its window, else the run fill.
Blob fill_component(const FillFrame& frame, std::uint32_t seed);
// The run fill alone: row segments found from masks, each marked whole when found.
Blob fill_runs(const FillFrame& frame, std::uint32_t seed);

}  // namespace kavor
