#include "detector/runs.h"

#include <algorithm>
#include <bit>

#include "detector/frame.h"
#include "detector/scan.h"
#include "detector/sums.h"

namespace kavor {

namespace {

// Run fill stack entries: the run's first pixel in the index bits, and above them a flag for a run
// that lies within the span of the run that found it, in the row above or below.
constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kIndexBits) - 1;
constexpr std::uint32_t kFoundFromAbove = std::uint32_t{1} << kIndexBits;
constexpr std::uint32_t kFoundFromBelow = std::uint32_t{1} << (kIndexBits + 1);

// The run fill looks at fewer pixels than this one by one rather than a 64-pixel word at a time.
constexpr std::uint32_t kShortRange = 8;

// The foreground bits of pixels 64 w to 64 w + 63; the frame is whole 64-pixel words.
std::uint64_t foreground_word(const std::uint8_t* image, std::uint32_t w) {
  return foreground_bits(image + static_cast<std::size_t>(w) * 64);
}

bool is_foreground(const std::uint8_t* image, std::uint32_t p) { return image[p] >= kForegroundThreshold; }

bool is_marked(const std::uint64_t* visited, std::uint32_t p) {
  return (visited[p / 64] >> (p % 64) & 1) != 0;
}

// The last pixel of the foreground run through p (foreground), at most `last`, a word at a time.
std::uint32_t run_end_words(const std::uint8_t* image, std::uint32_t p, std::uint32_t last) {
  for (std::uint32_t q = p;;) {  // pixels p to q - 1 are foreground
    const std::uint32_t bit = q % 64;
    const auto ones = static_cast<std::uint32_t>(std::countr_one(foreground_word(image, q / 64) >> bit));
    q += ones;
    if (ones < 64 - bit || q > last) return std::min(q - 1, last);
  }
}

// The first pixel of the foreground run through p (foreground), at least `first`, a word at a time.
std::uint32_t run_start_words(const std::uint8_t* image, std::uint32_t p, std::uint32_t first) {
  for (std::uint32_t q = p;;) {  // pixels q + 1 to p are foreground
    const std::uint32_t bit = q % 64;
    const auto ones =
        static_cast<std::uint32_t>(std::countl_one(foreground_word(image, q / 64) << (63 - bit)));
    const std::uint32_t low = q + 1 - ones;  // pixels low to p are foreground
    if (low <= first) return first;
    if (ones <= bit) return low;
    q = low - 1;
  }
}

// The same, with a look at the next pixel first: in a ragged component most runs are short.
inline std::uint32_t run_end(const std::uint8_t* image, std::uint32_t p, std::uint32_t last) {
  return p == last || !is_foreground(image, p + 1) ? p : run_end_words(image, p, last);
}
inline std::uint32_t run_start(const std::uint8_t* image, std::uint32_t p, std::uint32_t first) {
  return p == first || !is_foreground(image, p - 1) ? p : run_start_words(image, p, first);
}

// The last pixel of the marked run that begins at p, at most `last`. The pixel after a marked run
// is background or past `last`, so the marks end where the run does.
std::uint32_t marked_run_end(const std::uint64_t* visited, std::uint32_t p, std::uint32_t last) {
  if (p == last || !is_marked(visited, p + 1)) return p;
  for (std::uint32_t q = p;;) {
    const std::uint32_t bit = q % 64;
    const auto ones = static_cast<std::uint32_t>(std::countr_one(visited[q / 64] >> bit));
    q += ones;
    if (ones < 64 - bit || q > last) return std::min(q - 1, last);
  }
}

// Marks pixels first to last (first <= last) in `visited`.
inline void mark(std::uint64_t* visited, std::uint32_t first, std::uint32_t last) {
  const std::uint32_t first_word = first / 64;
  const std::uint32_t last_word = last / 64;
  const std::uint64_t head = ~std::uint64_t{0} << (first % 64);
  const std::uint64_t tail = ~std::uint64_t{0} >> (63 - last % 64);
  if (first_word == last_word) {
    visited[first_word] |= head & tail;
    return;
  }
  visited[first_word] |= head;
  for (std::uint32_t w = first_word + 1; w < last_word; ++w) visited[w] = ~std::uint64_t{0};
  visited[last_word] |= tail;
}

}  // namespace

Blob fill_runs(const FillFrame& frame, std::uint32_t seed) {
  const std::uint8_t* const image = frame.image;
  std::uint64_t* const visited = frame.visited;
  std::uint32_t* const stack = frame.stack;
  const std::uint32_t width = frame.width;
  const std::uint32_t height = frame.height;
  // A run (a row's maximal segment of foreground) is marked whole when found, so it is found once.
  // The run found last is taken next, as a stack would give it, but held in `next`; those found
  // before it wait on the stack as their first pixel and flags: the stack never holds more entries
  // than the frame has pixels.
  struct Run {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t row;
    std::uint32_t flags;  // kFoundFromAbove or kFoundFromBelow, or 0
  };
  std::size_t top = 0;
  Run next{};
  bool has_next = false;
  // Finds every unmarked run of row `row` (pixels row_first to row_last) that overlaps pixels lo to
  // hi of it, the neighbours above or below a run of the component; a run found wholly within
  // lo to hi gets `within` as its flags, since its finder's row holds only marked pixels next to it.
  const auto find_runs = [&](std::uint32_t lo, std::uint32_t hi, std::uint32_t row, std::uint32_t within) {
    const std::uint32_t row_first = row * width;
    const std::uint32_t row_last = row_first + width - 1;
    for (std::uint32_t q = lo; q <= hi;) {
      std::uint32_t p = q;
      if (hi - q < kShortRange) {
        if (!is_foreground(image, q) || is_marked(visited, q)) {
          ++q;
          continue;
        }
      } else {
        const std::uint32_t w = q / 64;
        std::uint64_t candidates = foreground_word(image, w) & ~visited[w] & (~std::uint64_t{0} << (q % 64));
        if (hi < w * 64 + 63) candidates &= ~std::uint64_t{0} >> (63 - hi % 64);
        if (candidates == 0) {
          q = (w + 1) * 64;
          continue;
        }
        p = w * 64 + static_cast<std::uint32_t>(std::countr_zero(candidates));
      }
      // Past lo the pixel before p is background: were it foreground it would be in range and,
      // lying in p's run, marked with it.
      const std::uint32_t first = p == lo ? run_start(image, p, row_first) : p;
      const std::uint32_t last = run_end(image, p, row_last);
      mark(visited, first, last);
      if (has_next) stack[top++] = next.first | next.flags;
      next = Run{first, last, row, first >= lo && last <= hi ? within : 0};
      has_next = true;
      q = last + 2;  // last + 1 is background or past the row
    }
  };
  const std::uint32_t seed_row = frame.row_of(seed);
  next = Run{seed, run_end(image, seed, seed_row * width + width - 1), seed_row, 0};
  mark(visited, next.first, next.last);
  has_next = true;

  // Sums in locals, out of reach of the stores through `visited`.
  std::uint32_t area = 0;
  std::uint32_t peak = 0;
  std::uint64_t intensity_sum = 0;
  std::uint64_t column_sum = 0;
  std::uint64_t row_sum = 0;
  bool edge = false;
  const auto add = [&](const Run& run) {
    const std::uint32_t column = run.first - run.row * width;
    const std::uint32_t length = run.last - run.first + 1;
    // Runs of one pixel are the bulk of ragged components; they need no loop.
    const RunSums sums =
        length == 1 ? RunSums{image[run.first], 0, image[run.first]} : run_sums(image + run.first, length);
    area += length;
    intensity_sum += sums.sum;
    column_sum += static_cast<std::uint64_t>(column) * sums.sum + sums.weighted;
    row_sum += static_cast<std::uint64_t>(run.row) * sums.sum;
    peak = std::max(peak, sums.peak);
    edge = edge || run.row == 0 || run.row + 1 == height || column == 0 || column + length == width;
  };
  while (has_next || top > 0) {
    Run run = next;
    if (has_next) {
      has_next = false;
    } else {
      const std::uint32_t entry = stack[--top];
      run.first = entry & kIndexMask;
      run.flags = entry & ~kIndexMask;
      run.row = frame.row_of(run.first);
      run.last = marked_run_end(visited, run.first, run.row * width + width - 1);
    }
    add(run);
    // A run of one pixel found from one side may go on as a strand, one-pixel runs straight on,
    // each touching only the ones before and after it: the shape of a thin stroke, walked here a
    // pixel at a time rather than found run by run.
    if (run.first == run.last && run.flags != 0) {
      const bool downward = run.flags == kFoundFromAbove;
      const std::uint32_t column = run.first - run.row * width;
      while (downward ? run.row + 1 < height : run.row > 0) {
        const std::uint32_t q = downward ? run.first + width : run.first - width;
        if (!is_foreground(image, q) || is_marked(visited, q) ||
            (column > 0 && is_foreground(image, q - 1)) ||
            (column + 1 < width && is_foreground(image, q + 1))) {
          break;
        }
        visited[q / 64] |= std::uint64_t{1} << (q % 64);
        run.first = run.last = q;
        run.row = downward ? run.row + 1 : run.row - 1;
        add(run);
      }
    }
    if (run.row > 0 && (run.flags & kFoundFromAbove) == 0) {
      find_runs(run.first - width, run.last - width, run.row - 1, kFoundFromBelow);
    }
    if (run.row + 1 < height && (run.flags & kFoundFromBelow) == 0) {
      find_runs(run.first + width, run.last + width, run.row + 1, kFoundFromAbove);
    }
  }
  Blob blob;
  blob.area = area;
  blob.peak = peak;
  blob.intensity_sum = intensity_sum;
  blob.column_sum = column_sum;
  blob.row_sum = row_sum;
  blob.edge = edge;
  blob.saturated = peak == 255;
  return blob;
}

}  // namespace kavor
