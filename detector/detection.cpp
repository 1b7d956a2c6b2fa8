#include "detector/detection.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace kavor {

namespace {

constexpr unsigned kIndexBits = 21;
static_assert(kFrameSize < (std::size_t{1} << kIndexBits));

// Past this many marked pixels one sweep over visited_ is cheaper than resetting them one by one.
constexpr std::size_t kSweepClear = kFrameSize / 8;

struct Blob {
  std::uint32_t area = 0;
  std::uint32_t peak = 0;
  std::uint64_t intensity_sum = 0;
  // Column and row sums weighted by value. Integers, so exact whatever order the pixels come in;
  // below 2^53 for any frame of kFrameSize pixels, so also exact once converted to f64.
  std::uint64_t column_sum = 0;
  std::uint64_t row_sum = 0;
  bool edge = false;
  bool saturated = false;
};

struct Frame {
  const std::uint8_t* image;
  std::uint8_t* visited;
  std::uint32_t* stack;
  std::uint32_t width;
  std::uint32_t height;
  RowDivider row_of;
};

// Fills the component of `seed` (foreground, not yet visited), appending its pixels to the stack
// from `top` on; returns its statistics and advances `top` past them. Each pixel is marked when
// pushed, so it is pushed at most once per frame.
Blob fill(const Frame& frame, std::uint32_t seed, std::size_t& top) {
  const std::uint8_t* const image = frame.image;
  std::uint8_t* const visited = frame.visited;
  std::uint32_t* const stack = frame.stack;
  const std::uint32_t width = frame.width;
  const std::uint32_t height = frame.height;
  std::size_t head = top;
  std::size_t tail = top;
  const auto push = [&](std::uint32_t q) {
    if (image[q] >= kForegroundThreshold && visited[q] == 0) {
      visited[q] = 1;
      stack[tail++] = q;
    }
  };
  visited[seed] = 1;
  stack[tail++] = seed;

  Blob blob;
  while (head < tail) {
    const std::uint32_t p = stack[head++];
    const std::uint32_t row = frame.row_of(p);
    const std::uint32_t column = p - row * width;
    const std::uint32_t v = image[p];
    blob.area += 1;
    blob.intensity_sum += v;
    blob.column_sum += static_cast<std::uint64_t>(column) * v;
    blob.row_sum += static_cast<std::uint64_t>(row) * v;
    blob.peak = std::max(blob.peak, v);
    blob.saturated |= v == 255;
    blob.edge |= column == 0 || column == width - 1 || row == 0 || row == height - 1;
    if (column > 0) push(p - 1);
    if (column + 1 < width) push(p + 1);
    if (row > 0) push(p - width);
    if (row + 1 < height) push(p + width);
  }
  top = tail;
  return blob;
}

}  // namespace

RowDivider::RowDivider(std::uint32_t divisor) {
  // With s = 21 + ceil(log2 d) and m = ceil(2^s / d), (n * m) >> s == n / d for all n < 2^21
  // (the round-up method: the error m * d - 2^s is below d <= 2^(s - 21)). m < 2^23, so n * m
  // stays far inside 64 bits.
  const unsigned log2_ceil = divisor <= 1 ? 0 : std::bit_width(divisor - 1);
  shift_ = kIndexBits + log2_ceil;
  multiplier_ = ((std::uint64_t{1} << shift_) + divisor - 1) / divisor;
}

Detector::Detector(ForegroundSearch search)
    : visited_(new std::uint8_t[kFrameSize]()),
      // Value-initialised so its pages are committed now rather than during a frame.
      stack_(new std::uint32_t[kFrameSize]()),
      search_(search) {
  points_.reserve(kMaxDetections);
}

void Detector::clear() {
  if (marked_ > kSweepClear) {
    std::memset(visited_.get(), 0, kFrameSize);
  } else {
    for (std::size_t k = 0; k < marked_; ++k) visited_[stack_[k]] = 0;
  }
  marked_ = 0;
  points_.clear();
  overflow_ = false;
  component_count_ = 0;
}

void Detector::run(const std::uint8_t* image, int width, int height) {
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) != kFrameSize) {
    throw std::runtime_error("detector geometry changed");
  }
  clear();
  const Frame frame{image,
                    visited_.get(),
                    stack_.get(),
                    static_cast<std::uint32_t>(width),
                    static_cast<std::uint32_t>(height),
                    RowDivider(static_cast<std::uint32_t>(width))};
  const std::uint8_t* const visited = frame.visited;

  // Raster order: a component is met first at its first pixel in raster order, and every later
  // pixel of it is visited by then.
  std::size_t top = 0;
  constexpr std::size_t blocks = kFrameSize / kScanBlock;
  for (std::size_t b = search_(image, 0, blocks); b < blocks; b = search_(image, b + 1, blocks)) {
    const std::size_t base = b * kScanBlock;
    for (std::uint64_t bits = foreground_bits(image + base); bits != 0; bits &= bits - 1) {
      const auto seed = static_cast<std::uint32_t>(base + std::countr_zero(bits));
      if (visited[seed] != 0) continue;
      ++component_count_;
      const Blob blob = fill(frame, seed, top);
      if (blob.area < kMinArea) continue;
      if (points_.size() == kMaxDetections) {
        overflow_ = true;
        continue;
      }
      const auto intensity_sum = static_cast<double>(blob.intensity_sum);
      points_.push_back(Point{static_cast<double>(blob.column_sum) / intensity_sum,
                              static_cast<double>(blob.row_sum) / intensity_sum, blob.area, blob.peak,
                              blob.edge, blob.saturated, intensity_sum});
    }
  }
  marked_ = top;
}

void write_detections(const Detector& detector, KavorDetections& out) {
  out.component_count = detector.component_count();
  out.overflow = detector.overflow() ? 1 : 0;
  const std::vector<Detector::Point>& points = detector.points();
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Detector::Point& point = points[k];
    KavorDetection& d = out.detections[k];
    d.x = point.x;
    d.y = point.y;
    d.intensity_sum = point.intensity_sum;
    d.area = point.area;
    d.peak = point.peak;
    d.flags = (point.edge ? KAVOR_DETECTION_EDGE : 0u) | (point.saturated ? KAVOR_DETECTION_SATURATED : 0u);
  }
  out.detection_count = static_cast<std::uint32_t>(points.size());
}

}  // namespace kavor
