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
static_assert(kForegroundThreshold == 0x80, "the scan kernels read the threshold as the top bit");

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
  // Resets visited_ for the pixels stack_[0, marked), every pixel the last frame marked.
  void unmark(std::size_t marked);

  // 1 for a pixel once the fill of its component has reached it in the current frame; all 0
  // between frames.
  std::unique_ptr<std::uint8_t[]> visited_;
  // The pixels marked in visited_ in this frame, in the order they were marked: a fill may work
  // through its component's tail of it, and the whole is what unmark() resets, so a frame with
  // little foreground clears little.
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
