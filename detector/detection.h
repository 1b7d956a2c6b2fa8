#pragma once

// The blob detector: 4-connected components of the foreground pixels of one frame, with the
// statistics of every component of three pixels or more.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "detector/scan.h"
#include "kavor_detector.h"

namespace kavor {

inline constexpr int kFrameWidth = 1440;
inline constexpr int kFrameHeight = 1080;
inline constexpr std::size_t kFrameSize = 1555200;
inline constexpr std::uint32_t kForegroundThreshold = 128;
inline constexpr std::uint32_t kMinArea = 3;
inline constexpr std::size_t kMaxDetections = KAVOR_MAX_FRAME_DETECTIONS;

static_assert(kFrameSize == static_cast<std::size_t>(kFrameWidth) * kFrameHeight);
static_assert(kFrameSize % kScanBlock == 0, "the scan covers the frame in whole blocks");
static_assert(kForegroundThreshold == 0x80, "the scan kernels read the threshold as the top bit");

// floor(n / divisor) for every n < 2^21 (every pixel index of a frame) by one multiply and shift:
// the fill needs the row of each pixel it visits, and the width is a run-time value.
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

// Working memory for one frame at a time; one per detecting thread. Everything is reserved by the
// constructor, so run() allocates nothing.
class Detector {
 public:
  // One stored blob; copied into a KavorDetection, whose field order differs.
  struct Point {
    double x;
    double y;
    std::uint32_t area;
    std::uint32_t peak;
    bool edge;
    bool saturated;
    double intensity_sum;
  };

  // `search` picks the scan kernel; every kernel gives the same results.
  explicit Detector(ForegroundSearch search = best_foreground_search());
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Detects the blobs of the width x height frame at image and keeps them until the next run.
  // Throws std::runtime_error "detector geometry changed" unless both are positive and their
  // product is the frame size the working memory was reserved for.
  void run(const std::uint8_t* image, int width, int height);

  // Blobs of three pixels or more in raster order of their first pixel, at most kMaxDetections.
  const std::vector<Point>& points() const { return points_; }
  // Every component of the last frame, also those too small and those dropped by the limit.
  std::uint32_t component_count() const { return component_count_; }
  // A blob of three pixels or more was dropped because kMaxDetections were already stored.
  bool overflow() const { return overflow_; }

 private:
  void clear();

  // 1 for a pixel once it has been pushed onto the fill stack in the current frame.
  std::unique_ptr<std::uint8_t[]> visited_;
  // Pixel indices in the order they were pushed, over all components of the frame: the fill works
  // through its component's tail of it, and the whole of stack_[0, marked_) is what clear() resets
  // in visited_, so a frame with little foreground clears little.
  std::unique_ptr<std::uint32_t[]> stack_;
  std::vector<Point> points_;
  std::uint32_t component_count_ = 0;
  bool overflow_ = false;
  std::size_t marked_ = 0;
  ForegroundSearch search_;
};

// Writes the results of the detector's last run into `out`, which must be all zero: the counts,
// the overflow as 0 or 1, and the stored blobs in order; the reserved words stay 0.
void write_detections(const Detector& detector, KavorDetections& out);

}  // namespace kavor
