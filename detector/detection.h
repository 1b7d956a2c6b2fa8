#pragma once

// The blob detector: 4-connected components of the foreground pixels of one frame, with the
// statistics of every component of three pixels or more.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "detector/fill.h"
#include "detector/frame.h"
#include "detector/scan.h"
#include "kavor_detector.h"

namespace kavor {

// Smaller components are counted, never reported.
inline constexpr std::uint32_t kMinArea = 3;
inline constexpr std::size_t kMaxDetections = KAVOR_MAX_FRAME_DETECTIONS;

static_assert(kFrameSize % kScanBlock == 0, "the scan covers the frame in whole blocks");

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

  // `search` picks the scan kernel and `fill` the component fill; every choice gives the same
  // results.
  explicit Detector(ForegroundSearch search = best_foreground_search(), Fill fill = fill_component);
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
  // Bit p % 64 of word p / 64 is 1 once a fill has reached pixel p in the current frame; one word
  // per block of the scan, cleared as the scan leaves the block, so all 0 between frames.
  std::unique_ptr<std::uint64_t[]> visited_;
  // The run fill's stack: one entry per pixel of the frame, the most it can ever hold.
  std::unique_ptr<std::uint32_t[]> stack_;
  std::vector<Point> points_;
  std::uint32_t component_count_ = 0;
  bool overflow_ = false;
  ForegroundSearch search_;
  Fill fill_;
};

// Writes the results of the detector's last run into `out`, which must be all zero: the counts,
// the overflow as 0 or 1, and the stored blobs in order; the reserved words stay 0.
void write_detections(const Detector& detector, KavorDetections& out);

}  // namespace kavor
