// The detector through its C exports: refusals, constructed frames with known answers, state
// between frames and allocation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kavor_detector.h"
#include "support/allocation.h"
#include "support/frames.h"
#include "support/handles.h"

namespace {

using kavor_test::DetectorPtr;
using kavor_test::Frame;
using kavor_test::kFrameSize;
using kavor_test::set_pixel;

// The one message every refusal writes, whatever was wrong; a buffer of five bytes receives only
// its first four characters.
constexpr char kRefusal[] = "Full packed 1440x1080 Mono8 and valid handle/output required";

// A fresh detector, with the error buffer preset to "x" so the test sees creation empty it on
// success.
DetectorPtr make_detector() {
  char error[128] = "x";
  DetectorPtr detector(kavor_detector_create(error, sizeof(error)));
  EXPECT_NE(detector, nullptr);
  EXPECT_STREQ(error, "");
  return detector;
}

// True when all `size` bytes are zero; used for the record after a refusal and for the unused
// detection slots.
bool is_zero(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t k = 0; k < size; ++k) {
    if (bytes[k] != 0) return false;
  }
  return true;
}

// Runs one frame; checks the success contract and the record's zero padding on the way.
std::unique_ptr<KavorDetections> run(KavorDetector* detector, const Frame& frame) {
  auto out = std::make_unique<KavorDetections>();
  // Every byte starts as 0xA5, so any byte the run leaves unwritten shows up as nonzero in the
  // padding checks below.
  std::memset(out.get(), 0xA5, sizeof(*out));
  char error[128] = "x";
  EXPECT_EQ(kavor_detector_run(detector, frame.data(), frame.size(), out.get(), error, sizeof(error)), 0);
  EXPECT_STREQ(error, "");
  EXPECT_LE(out->detection_count, static_cast<uint32_t>(KAVOR_MAX_FRAME_DETECTIONS));
  EXPECT_EQ(out->reserved, 0u);
  for (uint32_t k = 0; k < out->detection_count; ++k) EXPECT_EQ(out->detections[k].reserved, 0u);
  // The slots past detection_count must be zeroed, not left holding the 0xA5 fill or an earlier
  // frame's detections.
  EXPECT_TRUE(is_zero(out->detections + out->detection_count,
                      (KAVOR_MAX_FRAME_DETECTIONS - out->detection_count) * sizeof(KavorDetection)));
  return out;
}

// A detector made for this one frame, so nothing from earlier runs can shape the answer.
std::unique_ptr<KavorDetections> detect(const Frame& frame) { return run(make_detector().get(), frame); }

// A horizontal bar of three 200s starting at (column, row).
void bar(Frame& frame, int column, int row) {
  for (int k = 0; k < 3; ++k) set_pixel(frame, column + k, row, 200);
}

TEST(DetectorExports, VersionsAndSizes) {
  EXPECT_EQ(kavor_detector_abi(), 1u);
  EXPECT_EQ(kavor_detections_size(), 20496u);
  EXPECT_STREQ(kavor_detector_revision(), "native-threshold-v1");
  // Destroying a null handle must be harmless.
  kavor_detector_destroy(nullptr);
}

struct Refusal {
  const char* name;
  bool null_detector;
  bool null_image;
  std::size_t size;
  bool null_out;
};

TEST(DetectorExports, RefusalsZeroTheRecordAndExplain) {
  // Each case breaks one precondition; the image size must be exactly kFrameSize, so one byte
  // either way and zero are all refused.
  const Refusal cases[] = {
      {"null out", false, false, kFrameSize, true},
      {"null detector", true, false, kFrameSize, false},
      {"null image", false, true, kFrameSize, false},
      {"one byte short", false, false, kFrameSize - 1, false},
      {"one byte long", false, false, kFrameSize + 1, false},
      {"empty", false, false, 0, false},
  };
  DetectorPtr detector = make_detector();
  const Frame frame = kavor_test::marker_frame(10, 3);
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_unique<KavorDetections>();
    std::memset(out.get(), 0xA5, sizeof(*out));
    KavorDetector* d = c.null_detector ? nullptr : detector.get();
    const uint8_t* image = c.null_image ? nullptr : frame.data();
    KavorDetections* target = c.null_out ? nullptr : out.get();
    char error[128] = "x";
    EXPECT_EQ(kavor_detector_run(d, image, c.size, target, error, sizeof(error)), 1);
    EXPECT_STREQ(error, kRefusal);
    // With no record to write, the run leaves the 0xA5 fill alone; with one, it zeroes the whole
    // record.
    if (c.null_out) {
      EXPECT_EQ(out->detection_count, 0xA5A5A5A5u);
    } else {
      EXPECT_TRUE(is_zero(out.get(), sizeof(*out)));
    }
    // Without a buffer, and with one too small for the message.
    EXPECT_EQ(kavor_detector_run(d, image, c.size, target, nullptr, 0), 1);
    EXPECT_EQ(kavor_detector_run(d, image, c.size, target, error, 0), 1);
    EXPECT_STREQ(error, kRefusal);
    // Size 5 truncates the message to four characters plus the terminator.
    EXPECT_EQ(kavor_detector_run(d, image, c.size, target, error, 5), 1);
    EXPECT_STREQ(error, "Full");
  }
  // The detector is still good after the refusals.
  EXPECT_EQ(run(detector.get(), frame)->detection_count, 10u);
}

struct Expected {
  double x, y, intensity_sum;
  uint32_t area, peak, flags;
};

struct Case {
  const char* name;
  void (*paint)(Frame&);
  uint32_t component_count;
  std::vector<Expected> detections;
};

TEST(DetectorExports, ConstructedFrames) {
  // Pixels of 128 and above are foreground and 127 is not; components of one or two pixels count
  // in component_count but are never reported, and diagonal neighbours are separate components, as
  // the diagonal of three giving 3 shows. Worked for all 255: area 1440*1080 = 1555200,
  // intensity_sum 255*1555200 = 396576000, centroid at the middle (719.5, 539.5), and both the
  // edge and saturated flags.
  const Case cases[] = {
      {"all zero", [](Frame&) {}, 0, {}},
      {"lone 127", [](Frame& f) { set_pixel(f, 700, 500, 127); }, 0, {}},
      {"lone 128", [](Frame& f) { set_pixel(f, 700, 500, 128); }, 1, {}},
      {"one-pixel speck", [](Frame& f) { set_pixel(f, 700, 500, 255); }, 1, {}},
      {"two-pixel speck",
       [](Frame& f) {
         set_pixel(f, 700, 500, 255);
         set_pixel(f, 700, 501, 255);
       },
       1,
       {}},
      {"diagonal contact",
       [](Frame& f) {
         for (int k = 0; k < 3; ++k) set_pixel(f, 700 + k, 500 + k, 255);
       },
       3,
       {}},
      {"row 128 255 128",
       [](Frame& f) {
         // Intensity-weighted centroid: x = (10*128 + 11*255 + 12*128) / 511 = 11, with sum 511
         // and peak 255 flagged saturated.
         set_pixel(f, 10, 5, 128);
         set_pixel(f, 11, 5, 255);
         set_pixel(f, 12, 5, 128);
       },
       1,
       {{11.0, 5.0, 511.0, 3, 255, KAVOR_DETECTION_SATURATED}}},
      {"L of three",
       [](Frame& f) {
         // The weights 200, 130 and 140 sum to 470, which is both intensity_sum and the divisor of
         // each coordinate.
         set_pixel(f, 10, 5, 200);
         set_pixel(f, 10, 6, 130);
         set_pixel(f, 11, 6, 140);
       },
       1,
       {{(10.0 * 200 + 10.0 * 130 + 11.0 * 140) / 470.0, (5.0 * 200 + 6.0 * 130 + 6.0 * 140) / 470.0, 470.0,
         3, 200, 0}}},
      // Raster order is by first pixel: the U begins in row 8 at its right arm, and its left arm
      // in row 9 is reached by the fill, not met as a new component; the bar with a pixel on top
      // begins in row 9, further right than it reaches below.
      {"raster order",
       [](Frame& f) {
         // Worked: the U is (300..302,10), (300,9), (302,8) and (302,9), six pixels with x sum
         // 1807 and y sum 56; the other bar is (100..102,10) plus (101,9), x sum 404 and y sum 39
         // over four pixels.
         bar(f, 100, 10);
         set_pixel(f, 101, 9, 200);
         bar(f, 50, 20);
         bar(f, 300, 10);
         for (int row : {8, 9}) set_pixel(f, 302, row, 200);
         set_pixel(f, 300, 9, 200);
       },
       3,
       {{1807.0 / 6.0, 56.0 / 6.0, 1200.0, 6, 200, 0},
        {101.0, 39.0 / 4.0, 800.0, 4, 200, 0},
        {51.0, 20.0, 600.0, 3, 200, 0}}},
      {"top edge", [](Frame& f) { bar(f, 700, 0); }, 1, {{701.0, 0.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE}}},
      {"bottom edge",
       [](Frame& f) { bar(f, 700, 1079); },
       1,
       {{701.0, 1079.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE}}},
      {"left edge", [](Frame& f) { bar(f, 0, 500); }, 1, {{1.0, 500.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE}}},
      {"right edge",
       [](Frame& f) { bar(f, 1437, 500); },
       1,
       {{1438.0, 500.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE}}},
      {"one pixel inside every edge",
       [](Frame& f) {
         // Bars one pixel from each border get no edge flag, and come out in raster order: row 1,
         // then the two in row 500 left to right, then row 1078.
         bar(f, 700, 1);
         bar(f, 700, 1078);
         bar(f, 1, 500);
         bar(f, 1436, 500);
       },
       4,
       {{701.0, 1.0, 600.0, 3, 200, 0},
        {2.0, 500.0, 600.0, 3, 200, 0},
        {1437.0, 500.0, 600.0, 3, 200, 0},
        {701.0, 1078.0, 600.0, 3, 200, 0}}},
      {"corners",
       [](Frame& f) {
         // Bars at columns 0 and 1437 reach the first and last columns, so each corner bar touches
         // two borders yet carries the single edge flag.
         for (int row : {0, 1079}) {
           for (int col : {0, 1437}) bar(f, col, row);
         }
       },
       4,
       {{1.0, 0.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE},
        {1438.0, 0.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE},
        {1.0, 1079.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE},
        {1438.0, 1079.0, 600.0, 3, 200, KAVOR_DETECTION_EDGE}}},
      // Rows wrap in memory: the last pixel of a row and the first of the next are not neighbours.
      {"row wrap",
       [](Frame& f) {
         // (1439,300) and (0,301) are adjacent in memory; the expected two components show they
         // are not joined.
         set_pixel(f, 1438, 300, 200);
         set_pixel(f, 1439, 300, 200);
         set_pixel(f, 0, 301, 200);
       },
       2,
       {}},
      {"all 255",
       [](Frame& f) { std::memset(f.data(), 255, f.size()); },
       1,
       {{719.5, 539.5, 396576000.0, 1555200, 255, KAVOR_DETECTION_EDGE | KAVOR_DETECTION_SATURATED}}},
  };
  // One detector runs every case in turn; the exact expectations hold only if each run is
  // independent of the one before.
  DetectorPtr detector = make_detector();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame = kavor_test::uniform_frame(0);
    c.paint(frame);
    const auto out = run(detector.get(), frame);
    EXPECT_EQ(out->component_count, c.component_count);
    EXPECT_EQ(out->overflow, 0u);
    ASSERT_EQ(out->detection_count, c.detections.size());
    for (std::size_t k = 0; k < c.detections.size(); ++k) {
      const Expected& e = c.detections[k];
      const KavorDetection& d = out->detections[k];
      // Coordinates are compared exactly, not within a tolerance.
      EXPECT_EQ(d.x, e.x) << k;
      EXPECT_EQ(d.y, e.y) << k;
      EXPECT_EQ(d.intensity_sum, e.intensity_sum) << k;
      EXPECT_EQ(d.area, e.area) << k;
      EXPECT_EQ(d.peak, e.peak) << k;
      EXPECT_EQ(d.flags, e.flags) << k;
    }
  }
}

// Blob k of `count` three-pixel bars on a grid, in raster order; every fourth bar is bent into an
// L so the shapes differ. Single pixels and pairs follow, counted but never reported.
Frame bars(int count, int specks) {
  Frame frame = kavor_test::dark_frame(7);
  for (int k = 0; k < count; ++k) {
    // Forty bars per grid row, 35 columns and 7 rows apart; 600 bars reach grid row 14, pixel row
    // 102.
    const int column = 8 + (k % 40) * 35;
    const int row = 4 + (k / 40) * 7;
    bar(frame, column, row);
    if (k % 4 == 0) {
      // Bending moves the third pixel below the first, giving (c,r), (c+1,r), (c,r+1), whose y
      // centroid is (3r+1)/3.
      set_pixel(frame, column + 2, row, 0);
      set_pixel(frame, column, row + 1, 200);
    }
  }
  for (int k = 0; k < specks; ++k) {
    // Specks sit on row 1070, below every bar, so they follow all bars in raster order; even k get
    // a second pixel below.
    set_pixel(frame, 10 + 4 * k, 1070, 140);
    if (k % 2 == 0) set_pixel(frame, 10 + 4 * k, 1071, 140);
  }
  return frame;
}

TEST(DetectorExports, CapacityAndOverflow) {
  DetectorPtr detector = make_detector();
  // 600 bars exceed the 512 kept detections: all are counted and overflow is set.
  const auto over = run(detector.get(), bars(600, 0));
  EXPECT_EQ(over->component_count, 600u);
  EXPECT_EQ(over->detection_count, 512u);
  EXPECT_EQ(over->overflow, 1u);
  // 512 bars plus 20 specks make 532 components, but the specks are never reported, so the record
  // is exactly full without overflow.
  const auto exact = run(detector.get(), bars(512, 20));
  EXPECT_EQ(exact->component_count, 532u);
  EXPECT_EQ(exact->detection_count, 512u);
  EXPECT_EQ(exact->overflow, 0u);
  // The 512 kept of 600 are the first in raster order, the same as when there is room for all.
  EXPECT_EQ(std::memcmp(over->detections, exact->detections, sizeof(exact->detections)), 0);
  for (int k = 0; k < 512; ++k) {
    const double row = 4 + (k / 40) * 7;
    // Bent bars (k % 4 == 0) have y of (3*row + 1)/3; straight ones lie on their row.
    EXPECT_EQ(exact->detections[k].y, k % 4 == 0 ? (3.0 * row + 1.0) / 3.0 : row) << k;
  }
}

TEST(DetectorExports, MarkersAreFoundWhereTheyWereDrawn) {
  std::vector<kavor_test::Marker> markers;
  const Frame frame = kavor_test::marker_frame(100, 11, &markers);
  const auto out = detect(frame);
  ASSERT_EQ(out->detection_count, 100u);
  EXPECT_EQ(out->component_count, 100u);
  std::vector<bool> matched(markers.size());
  for (uint32_t k = 0; k < out->detection_count; ++k) {
    const KavorDetection& d = out->detections[k];
    // Each detection must lie within 0.3 pixel of a marker in both coordinates, and no marker may
    // be matched twice.
    std::size_t m = 0;
    while (m < markers.size() && (std::abs(markers[m].x - d.x) > 0.3 || std::abs(markers[m].y - d.y) > 0.3))
      ++m;
    ASSERT_LT(m, markers.size()) << "no marker near " << d.x << "," << d.y;
    EXPECT_FALSE(matched[m]);
    matched[m] = true;
    EXPECT_EQ(d.area, static_cast<uint32_t>(markers[m].area));
    // The saturated flag is expected exactly when the marker's level is above 255.
    EXPECT_EQ(d.flags, markers[m].level > 255 ? KAVOR_DETECTION_SATURATED : 0u);
  }
}

TEST(DetectorExports, NothingCarriesOverBetweenFrames) {
  const Frame a = kavor_test::marker_frame(100, 21);
  // Frames unlike a: all 255, a checkerboard, another marker set, and a itself.
  const Frame others[] = {kavor_test::uniform_frame(255), kavor_test::checkerboard_frame(),
                          kavor_test::marker_frame(300, 22), a};
  DetectorPtr detector = make_detector();
  const auto first = run(detector.get(), a);
  for (const Frame& b : others) {
    // A detector's answer for b after it has seen a must equal a brand-new detector's answer byte
    // for byte, padding included.
    const auto fresh = detect(b);
    const auto after_a = run(detector.get(), b);
    EXPECT_EQ(std::memcmp(fresh.get(), after_a.get(), sizeof(KavorDetections)), 0);
    // A run of a after b must repeat the first answer.
    const auto again = run(detector.get(), a);
    EXPECT_EQ(std::memcmp(first.get(), again.get(), sizeof(KavorDetections)), 0);
  }
}

TEST(DetectorExports, RunAllocatesNothing) {
  const std::uint64_t before_create = kavor_test::allocation_count();
  DetectorPtr detector = make_detector();
  // The library's allocations are counted, so an unchanged count below means the runs really
  // allocated nothing.
  EXPECT_GT(kavor_test::allocation_count(), before_create);  // the counter sees the library's allocations
  const Frame frames[] = {kavor_test::marker_frame(100, 31), kavor_test::uniform_frame(255),
                          kavor_test::checkerboard_frame(), bars(600, 20)};
  auto out = std::make_unique<KavorDetections>();
  char error[128];
  for (const Frame& frame : frames) {
    const std::uint64_t before = kavor_test::allocation_count();
    // Two runs per frame: neither the first run of a new kind of frame nor a repeat may allocate.
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(
          kavor_detector_run(detector.get(), frame.data(), frame.size(), out.get(), error, sizeof(error)), 0);
    }
    EXPECT_EQ(kavor_test::allocation_count(), before);
  }
}

TEST(DetectorExports, CreateFailureReleasesWhatItTook) {
  int failures = 0;
  // Each pass forces an allocation failure set by k; the loop ends at the first creation that
  // succeeds.
  for (long k = 0;; ++k) {
    char error[128] = "x";
    kavor_test::fail_allocation_after(k);
    DetectorPtr detector(kavor_detector_create(error, sizeof(error)));
    // Allocations are allowed again before the checks, so the test's own allocations cannot fail.
    kavor_test::allow_allocations();
    if (detector != nullptr) {
      EXPECT_STREQ(error, "");
      break;
    }
    ++failures;
    // A failed creation returns null and reports std::bad_alloc's message.
    EXPECT_STREQ(error, std::bad_alloc().what());
  }
  EXPECT_GE(failures, 3);  // the handle, and at least the two frame-sized buffers
}

}  // namespace
