#include "detector/detection.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kavor {

namespace {

// Past this many marked pixels one sweep over visited_ is cheaper than resetting them one by one.
constexpr std::size_t kSweepClear = kFrameSize / 8;

}  // namespace

Detector::Detector(ForegroundSearch search, Fill fill)
    : visited_(new std::uint8_t[kFrameSize]()),
      // Value-initialised so its pages are committed now rather than during a frame.
      stack_(new std::uint32_t[kFrameSize]()),
      search_(search),
      fill_(fill) {
  points_.reserve(kMaxDetections);
}

void Detector::unmark(std::size_t marked) {
  if (marked > kSweepClear) {
    std::memset(visited_.get(), 0, kFrameSize);
    return;
  }
  std::uint8_t* const visited = visited_.get();
  const std::uint32_t* const stack = stack_.get();
  for (std::size_t k = 0; k < marked; ++k) visited[stack[k]] = 0;
}

void Detector::run(const std::uint8_t* image, int width, int height) {
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) != kFrameSize) {
    throw std::runtime_error("detector geometry changed");
  }
  points_.clear();
  overflow_ = false;
  const FillFrame frame{image,
                        visited_.get(),
                        stack_.get(),
                        static_cast<std::uint32_t>(width),
                        static_cast<std::uint32_t>(height),
                        RowDivider(static_cast<std::uint32_t>(width))};
  const std::uint8_t* const visited = frame.visited;

  // Raster order: a component is met first at its first pixel in raster order, and every later
  // pixel of it is visited by then.
  std::size_t top = 0;
  std::uint32_t components = 0;
  constexpr std::size_t blocks = kFrameSize / kScanBlock;
  for (std::size_t b = search_(image, 0, blocks); b < blocks; b = search_(image, b + 1, blocks)) {
    const std::size_t base = b * kScanBlock;
    // Most foreground met by the scan belongs to components already filled; only unmarked
    // foreground starts a new one, and a fill may mark later pixels of this block.
    std::uint64_t seeds = foreground_bits(image + base) & unmarked_bits(visited + base);
    while (seeds != 0) {
      const auto seed = static_cast<std::uint32_t>(base + std::countr_zero(seeds));
      ++components;
      const Blob blob = fill_(frame, seed, top);
      seeds &= seeds - 1;
      if (blob.area > 1) seeds &= unmarked_bits(visited + base);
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
  component_count_ = components;
  // Between runs visited_ is all zero; resetting what this frame marked now, while those lines
  // are still cached, is the clearing of the next run done early.
  unmark(top);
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
