#include "detector/fill.h"

#include <algorithm>
#include <bit>

#include "detector/frame.h"
#include "detector/runs.h"
#include "detector/scan.h"

namespace kavor {

namespace {

// The window: kWindowRows rows from the seed's row down, 64 columns with the seed kSeedColumn
// columns in (less at the frame's left edge). A marker is a few pixels across, and its first
// pixel lies in its top row, so it fits with room to spare.
constexpr std::uint32_t kWindowRows = 16;
constexpr std::uint32_t kWindowColumns = 64;
constexpr std::uint32_t kSeedColumn = 24;

// The bits of `within` reached from `from` (a subset of it) by steps along runs of `within`, at
// most 7 bits each way: three rounds of a parallel prefix over shifts of 1, 2 and 4.
std::uint64_t grow_seven(std::uint64_t within, std::uint64_t from) {
  std::uint64_t up = from;
  std::uint64_t open_up = within;
  up |= open_up & (up << 1);
  open_up &= open_up << 1;
  up |= open_up & (up << 2);
  open_up &= open_up << 2;
  up |= open_up & (up << 4);
  std::uint64_t down = from;
  std::uint64_t open_down = within;
  down |= open_down & (down >> 1);
  open_down &= open_down >> 1;
  down |= open_down & (down >> 2);
  open_down &= open_down >> 2;
  down |= open_down & (down >> 4);
  return up | down;
}

// The runs of `within` that hold a bit of `from` (a subset of it). Runs of a marker are shorter
// than the reach of one grow_seven, so the loop rarely goes round twice.
std::uint64_t grow_along_runs(std::uint64_t within, std::uint64_t from) {
  std::uint64_t reached = grow_seven(within, from);
  while (((reached << 1 | reached >> 1) & within & ~reached) != 0) reached = grow_seven(within, reached);
  return reached;
}

// Window fill: the component as one 64-bit mask per window row, grown to its fixed point by passes
// down and up the rows, so the work goes by rows, not by pixels and their four neighbours. Pixels
// of earlier components in the window are never reached, since they do not touch this one, so
// `visited` is not read. The result is the true component unless it touches a window border
// behind which the frame goes on (a left or right column, or the last row); then nothing is
// marked and the answer is false.
bool fill_window(const FillFrame& frame, std::uint32_t seed, Blob& blob) {
  const std::uint32_t width = frame.width;
  if (width < kWindowColumns) return false;
  const std::uint32_t row0 = frame.row_of(seed);
  const std::uint32_t seed_column = seed - row0 * width;
  const std::uint32_t column0 =
      std::min(seed_column > kSeedColumn ? seed_column - kSeedColumn : 0, width - kWindowColumns);
  const std::uint32_t rows = std::min(kWindowRows, frame.height - row0);
  const std::uint8_t* const origin = frame.image + static_cast<std::size_t>(row0) * width + column0;

  std::uint64_t foreground[kWindowRows];
  // Rows 0 to loaded - 1 have been read; mask[loaded] is kept 0, so a row's lower neighbour is
  // always there.
  std::uint64_t mask[kWindowRows + 1];
  std::uint32_t loaded = 0;
  // Grows row k from itself and its neighbours, as far as its foreground runs reach.
  const auto update = [&](std::uint32_t k) {
    const std::uint64_t around = mask[k] | mask[k + 1] | (k > 0 ? mask[k - 1] : 0);
    mask[k] = grow_along_runs(foreground[k], around & foreground[k]);
  };
  // Whether row `from` now reaches foreground of row `to` that row `to` does not hold yet.
  const auto reaches = [&](std::uint32_t from, std::uint32_t to) {
    return (mask[from] & foreground[to] & ~mask[to]) != 0;
  };
  mask[0] = std::uint64_t{1} << (seed_column - column0);
  // Passes down and up the rows, each row grown from the rows next to it, until the growth of a
  // pass reaches nothing new in the rows the pass has left behind: then every row is at its fixed
  // point. Most markers take a single pass down. The component's rows are contiguous from the
  // top, so the pass down reads a row only once the row above holds part of it.
  for (bool downward = true, again = true; again; downward = !downward) {
    again = false;
    if (downward) {
      for (std::uint32_t k = 0; k < rows; ++k) {
        if (k == loaded) {
          if (k > 0 && mask[k - 1] == 0) break;
          foreground[k] = foreground_bits(origin + static_cast<std::size_t>(k) * width);
          mask[++loaded] = 0;
        }
        update(k);
        if (k > 0) again |= reaches(k, k - 1);
      }
    } else {
      // The last row read is empty or the window's last row (the pass down stops only there),
      // and stays so until a row above reaches it, so nothing below it needs a look here.
      for (std::uint32_t k = loaded; k-- > 0;) {
        update(k);
        if (k + 1 < loaded) again |= reaches(k, k + 1);
      }
    }
  }

  std::uint64_t columns = mask[0];
  std::uint32_t reached = 1;
  while (reached < loaded && mask[reached] != 0) columns |= mask[reached++];
  const std::uint64_t left = column0 > 0 ? 1 : 0;
  const std::uint64_t right = column0 + kWindowColumns < width ? std::uint64_t{1} << 63 : 0;
  const bool cut_below = reached == rows && row0 + rows < frame.height;
  if ((columns & (left | right)) != 0 || cut_below) return false;

  const std::uint8_t* const image = frame.image;
  std::uint64_t* const visited = frame.visited;
  std::uint32_t area = 0;
  std::uint32_t peak = 0;
  std::uint64_t intensity_sum = 0;
  std::uint64_t column_sum = 0;
  std::uint64_t row_sum = 0;
  for (std::uint32_t k = 0; k < reached; ++k) {
    const std::uint32_t row_start = (row0 + k) * width + column0;
    // The row's mask lands on one or two words of `visited`; the second only where it reaches
    // pixels of the frame, so no word past the frame is touched.
    const std::uint32_t word = row_start / 64;
    const std::uint32_t shift = row_start % 64;
    visited[word] |= mask[k] << shift;
    if (shift != 0 && (mask[k] >> (64 - shift)) != 0) visited[word + 1] |= mask[k] >> (64 - shift);
    std::uint64_t in_row = 0;
    for (std::uint64_t bits = mask[k]; bits != 0; bits &= bits - 1) {
      ++area;
      const auto offset = static_cast<std::uint32_t>(std::countr_zero(bits));
      const std::uint32_t v = image[row_start + offset];
      in_row += v;
      column_sum += static_cast<std::uint64_t>(column0 + offset) * v;
      peak = std::max(peak, v);
    }
    intensity_sum += in_row;
    row_sum += static_cast<std::uint64_t>(row0 + k) * in_row;
  }
  blob.area = area;
  blob.peak = peak;
  blob.intensity_sum = intensity_sum;
  blob.column_sum = column_sum;
  blob.row_sum = row_sum;
  blob.edge = row0 == 0 || row0 + reached == frame.height || (column0 == 0 && (columns & 1) != 0) ||
              (column0 + kWindowColumns == width && (columns >> 63) != 0);
  blob.saturated = peak == 255;
  return true;
}

}  // namespace

Blob fill_component(const FillFrame& frame, std::uint32_t seed) {
  // The seed's left and upper neighbours come earlier in raster order, so they are background;
  // with none to its right or below either, the seed is the whole component. Nothing else can
  // reach it, so it needs no mark. Specks of noise are the commonest component of all; they are
  // counted, never reported, so only the area matters.
  const std::uint32_t row = frame.row_of(seed);
  const std::uint32_t column = seed - row * frame.width;
  const std::uint8_t* const image = frame.image;
  if ((column + 1 == frame.width || image[seed + 1] < kForegroundThreshold) &&
      (row + 1 == frame.height ||
       image[static_cast<std::size_t>(seed) + frame.width] < kForegroundThreshold)) {
    Blob speck;
    speck.area = 1;
    return speck;
  }
  Blob blob;
  if (fill_window(frame, seed, blob)) return blob;
  return fill_runs(frame, seed);
}

}  // namespace kavor
