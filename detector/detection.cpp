#include "detector/detection.h"

#include <bit>
#include <cstdint>
#include <stdexcept>

namespace kavor {

Detector::Detector(ForegroundSearch search, Fill fill)
    // Value-initialised so their pages are committed now rather than during a frame.
    : visited_(new std::uint64_t[kFrameSize / kScanBlock]()),
      stack_(new std::uint32_t[kFrameSize]()),
      search_(search),
      fill_(fill) {
  points_.reserve(kMaxDetections);
}

void Detector::run(const std::uint8_t* image, int width, int height) {
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) != kFrameSize) {
    throw std::runtime_error("detector geometry changed");
  }
  points_.clear();
  overflow_ = false;
  const auto frame_width = static_cast<std::uint32_t>(width);
  const FillFrame frame{image,
                        visited_.get(),
                        stack_.get(),
                        frame_width,
                        static_cast<std::uint32_t>(height),
                        RowDivider(frame_width)};
  std::uint64_t* const visited = frame.visited;

  // Blocks [lone_first, lone_last) have a whole row above and below and at most one row beginning
  // inside, as lone_bits() needs; in the others lone pixels go seed by seed like any component.
  std::size_t lone_first = 0;
  std::size_t lone_last = 0;
  if (frame_width >= kScanBlock && kFrameSize >= 2 * std::size_t{frame_width} + kScanBlock) {
    lone_first = (frame_width + kScanBlock - 1) / kScanBlock;
    lone_last = (kFrameSize - frame_width - kScanBlock) / kScanBlock + 1;
  }

  // Raster order: a component is met first at its first pixel in raster order, and every later
  // pixel of it is visited by then.
  std::uint32_t components = 0;
  constexpr std::size_t blocks = kFrameSize / kScanBlock;
  for (std::size_t b = search_(image, 0, blocks); b < blocks; b = search_(image, b + 1, blocks)) {
    const std::size_t base = b * kScanBlock;
    // Most foreground met by the scan belongs to components already filled; only unmarked
    // foreground starts a new one, and a fill may mark later pixels of this block.
    const std::uint64_t foreground = foreground_bits(image + base);
    std::uint64_t seeds = foreground & ~visited[b];
    // Seeds with no foreground beside them in the block may be lone pixels, components of their
    // own: counted here by masks, a block at a time, instead of one fill each.
    if ((seeds & ~(foreground << 1) & ~(foreground >> 1)) != 0 && b >= lone_first && b < lone_last) {
      const auto first = static_cast<std::uint32_t>(base);
      const std::uint32_t column = first - frame.row_of(first) * frame_width;
      const std::uint64_t lone = seeds & lone_bits(image, base, frame_width, column);
      components += bit_count(lone);
      seeds &= ~lone;
    }
    while (seeds != 0) {
      const auto seed = static_cast<std::uint32_t>(base + std::countr_zero(seeds));
      ++components;
      const Blob blob = fill_(frame, seed);
      seeds &= seeds - 1;
      if (blob.area > 1) seeds &= ~visited[b];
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
    // Fills mark only pixels after their seed, so no later fill reads this word: clearing it now,
    // as the scan leaves it, leaves `visited` all 0 at the end of the frame.
    visited[b] = 0;
  }
  component_count_ = components;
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
