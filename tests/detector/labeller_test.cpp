// The detector against a naive labeller written here, bit for bit, and its scan kernels against
// plain loops.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "detector/detection.h"
#include "detector/runs.h"
#include "detector/scan.h"
#include "detector/sums.h"
#include "kavor_detector.h"
#include "support/frames.h"
#include "support/handles.h"

namespace {

using kavor_test::Frame;
using kavor_test::kFrameSize;

// Two-pass union-find labelling, joining each pixel to its right and lower neighbours and keeping
// the smallest index as the root, so a root is its component's first pixel in raster order. Sums
// are accumulated in f64 in raster order, as they come.
std::unique_ptr<KavorDetections> naive_detect(const Frame& frame, int width, int height) {
  const std::size_t n = frame.size();
  std::vector<std::uint32_t> parent(n);
  const auto find = [&](std::uint32_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  const auto join = [&](std::uint32_t a, std::uint32_t b) {
    a = find(a), b = find(b);
    if (a < b) parent[b] = a;
    if (b < a) parent[a] = b;
  };
  const auto fg = [&](std::size_t i) { return frame[i] >= 128; };
  for (std::uint32_t i = 0; i < n; ++i) parent[i] = i;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const std::uint32_t i = row * width + col;
      if (!fg(i)) continue;
      if (col + 1 < width && fg(i + 1)) join(i, i + 1);
      if (row + 1 < height && fg(i + width)) join(i, i + width);
    }
  }
  struct Stats {
    std::uint32_t area = 0, peak = 0;
    double sum = 0, column_sum = 0, row_sum = 0;
    bool edge = false, saturated = false;
  };
  std::vector<Stats> stats(n);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const std::uint32_t i = row * width + col;
      if (!fg(i)) continue;
      Stats& s = stats[find(i)];
      const double v = frame[i];
      s.area += 1;
      s.sum += v;
      s.column_sum += col * v;
      s.row_sum += row * v;
      s.peak = std::max<std::uint32_t>(s.peak, frame[i]);
      s.saturated = s.saturated || frame[i] == 255;
      s.edge = s.edge || col == 0 || row == 0 || col == width - 1 || row == height - 1;
    }
  }
  auto out = std::make_unique<KavorDetections>();
  std::memset(out.get(), 0, sizeof(*out));
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!fg(i) || parent[i] != i) continue;
    ++out->component_count;
    const Stats& s = stats[i];
    if (s.area < 3) continue;
    if (out->detection_count == KAVOR_MAX_FRAME_DETECTIONS) {
      out->overflow = 1;
      continue;
    }
    KavorDetection& d = out->detections[out->detection_count++];
    d.x = s.column_sum / s.sum;
    d.y = s.row_sum / s.sum;
    d.intensity_sum = s.sum;
    d.area = s.area;
    d.peak = s.peak;
    d.flags = (s.edge ? KAVOR_DETECTION_EDGE : 0u) | (s.saturated ? KAVOR_DETECTION_SATURATED : 0u);
  }
  return out;
}

std::unique_ptr<KavorDetections> as_record(const kavor::Detector& detector) {
  auto out = std::make_unique<KavorDetections>();
  std::memset(out.get(), 0, sizeof(*out));
  kavor::write_detections(detector, *out);
  return out;
}

// Noise around the threshold: each pixel is foreground with probability p, with values that
// favour the exact boundaries 127 and 128 and the saturation value. Near p = 0.59 the components
// are ragged and span large parts of the frame.
Frame threshold_noise(double p, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto limit = static_cast<std::uint64_t>(p * 65536.0);
  Frame frame(kFrameSize);
  for (std::uint8_t& pixel : frame) {
    const std::uint64_t r = rng();
    const bool fg = (r & 0xffff) < limit;
    const unsigned pick = r >> 16 & 7;
    const auto value = static_cast<std::uint8_t>(r >> 24);
    if (fg) {
      pixel = pick == 0 ? 128 : pick == 1 ? 255 : static_cast<std::uint8_t>(value | 0x80);
    } else {
      pixel = pick == 0 ? 127 : static_cast<std::uint8_t>(value & 0x7f);
    }
  }
  return frame;
}

// Smooth blobs with ragged rims: random values, box-filtered over a (2 radius + 1) square, the
// spread stretched around the threshold and a little jitter added.
Frame smooth_noise(int radius, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int w = kavor_test::kFrameWidth;
  const int h = kavor_test::kFrameHeight;
  std::vector<int> raw(kFrameSize);
  for (int& v : raw) v = static_cast<int>(rng() & 255);
  std::vector<int> horizontal(kFrameSize);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      int sum = 0;
      for (int k = std::max(0, col - radius); k <= std::min(w - 1, col + radius); ++k)
        sum += raw[row * w + k];
      horizontal[row * w + col] = sum;
    }
  }
  Frame frame(kFrameSize);
  const int taps = (2 * radius + 1) * (2 * radius + 1);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      int sum = 0;
      for (int k = std::max(0, row - radius); k <= std::min(h - 1, row + radius); ++k)
        sum += horizontal[k * w + col];
      // Average 127.5 with a small spread: stretch it so the threshold cuts through.
      const int v = 128 + (sum / taps - 128) * 4 * radius + static_cast<int>(rng() % 9) - 4;
      frame[row * w + col] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return frame;
}

// Shapes around the limits of the window fill (64 columns, 16 rows, the first pixel 24 columns
// in): bars just inside and just beyond them, at the frame's edges and corners, and zigzags that
// need several passes down and up.
Frame window_shapes() {
  Frame frame = kavor_test::dark_frame(8);
  const auto paint = [&](int column, int row, int value) {
    if (column >= 0 && column < kavor_test::kFrameWidth && row >= 0 && row < kavor_test::kFrameHeight) {
      kavor_test::set_pixel(frame, column, row, static_cast<std::uint8_t>(value));
    }
  };
  const auto hbar = [&](int column, int row, int length) {
    for (int k = 0; k < length; ++k) paint(column + k, row, 130 + (k * 37) % 126);
  };
  const auto vbar = [&](int column, int row, int length) {
    for (int k = 0; k < length; ++k) paint(column, row + k, 128 + (k * 53) % 128);
  };
  int row = 0;
  for (int length : {3, 8, 15, 16, 17, 39, 40, 41, 63, 64, 65, 100}) {
    hbar(0, row, length);                                 // window at the left edge
    hbar(300, row, length);                               // window 24 columns left of the bar
    hbar(kavor_test::kFrameWidth - length, row, length);  // window at the right edge
    hbar(kavor_test::kFrameWidth - length - 30, row, length);
    row += 2;
  }
  for (int length : {14, 15, 16, 17, 40}) {
    vbar(600 + 3 * length, 100, length);
    vbar(0, 100 + 3 * length, length);
    vbar(kavor_test::kFrameWidth - 1, 100 + 3 * length, length);
    vbar(700 + 3 * length, kavor_test::kFrameHeight - length, length);  // down to the last row
  }
  // Zigzags: strokes alternately down and up, joined at the bottom and at the top; the first
  // pixel is the top of the first stroke, so each later stroke is found by a pass the other way.
  for (int height : {6, 15, 16}) {
    for (int column : {2, 800, kavor_test::kFrameWidth - 12}) {
      const int top = 400 + 20 * height;
      for (int stroke = 0; stroke < 5; ++stroke)
        vbar(column + 2 * stroke, top + (stroke > 0 ? 1 : 0), height);
      for (int stroke = 0; stroke < 4; ++stroke) {
        paint(column + 2 * stroke + 1, stroke % 2 == 0 ? top + height - 1 : top + 1, 140);
      }
    }
  }
  // A ring: the seed's row holds the top, both sides meet again at the bottom.
  for (int k = 0; k < 12; ++k) {
    paint(900 + k, 700, 200);
    paint(900 + k, 711, 200);
    paint(900, 700 + k, 200);
    paint(911, 700 + k, 200);
  }
  return frame;
}

std::vector<std::pair<std::string, kavor::ForegroundSearch>> kernels() {
  std::vector<std::pair<std::string, kavor::ForegroundSearch>> all{{"words", kavor::find_foreground_words}};
#if defined(__x86_64__)
  all.emplace_back("sse2", kavor::find_foreground_sse2);
  if (kavor::avx2_available()) all.emplace_back("avx2", kavor::find_foreground_avx2);
#endif
  return all;
}

struct Sample {
  std::string name;
  Frame frame;
};

// Runs every sample through the export and through every detector variant (each scan kernel with
// the combined fill, and the run fill alone) and compares each record with the naive labeller's,
// byte for byte. Returns the naive records, in sample order.
std::vector<std::unique_ptr<KavorDetections>> expect_naive_results(const std::vector<Sample>& samples) {
  std::vector<std::pair<std::string, std::unique_ptr<kavor::Detector>>> detectors;
  for (const auto& [name, search] : kernels()) {
    detectors.emplace_back(name, std::make_unique<kavor::Detector>(search));
  }
  detectors.emplace_back(
      "run fill", std::make_unique<kavor::Detector>(kavor::best_foreground_search(), kavor::fill_runs));
  auto exported = std::make_unique<KavorDetections>();
  const kavor_test::DetectorPtr handle(kavor_detector_create(nullptr, 0));
  std::vector<std::unique_ptr<KavorDetections>> all_expected;
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.name);
    auto expected = naive_detect(sample.frame, kavor_test::kFrameWidth, kavor_test::kFrameHeight);
    EXPECT_EQ(kavor_detector_run(handle.get(), sample.frame.data(), sample.frame.size(), exported.get(),
                                 nullptr, 0),
              KAVOR_DETECTOR_OK);
    EXPECT_EQ(std::memcmp(exported.get(), expected.get(), sizeof(KavorDetections)), 0);
    for (const auto& [name, detector] : detectors) {
      SCOPED_TRACE(name);
      detector->run(sample.frame.data(), kavor_test::kFrameWidth, kavor_test::kFrameHeight);
      EXPECT_EQ(std::memcmp(as_record(*detector).get(), expected.get(), sizeof(KavorDetections)), 0);
    }
    all_expected.push_back(std::move(expected));
  }
  return all_expected;
}

TEST(DetectorLabeller, MatchesNaiveLabellerBitForBit) {
  std::vector<Sample> samples;
  for (double p : {0.02, 0.03, 0.3, 0.5, 0.59, 0.7, 0.97}) {
    samples.push_back(
        {"threshold noise " + std::to_string(p), threshold_noise(p, static_cast<std::uint64_t>(p * 1000))});
  }
  for (int radius : {1, 3, 8})
    samples.push_back({"smooth noise " + std::to_string(radius), smooth_noise(radius, radius)});
  samples.push_back({"markers", kavor_test::marker_frame(400, 5)});
  samples.push_back({"checkerboard", kavor_test::checkerboard_frame()});
  samples.push_back({"window shapes", window_shapes()});

  bool saw_overflow = false, saw_room = false;
  for (const auto& expected : expect_naive_results(samples)) {
    saw_overflow = saw_overflow || expected->overflow != 0;
    saw_room = saw_room || (expected->overflow == 0 && expected->detection_count > 100);
  }
  EXPECT_TRUE(saw_overflow);
  EXPECT_TRUE(saw_room);
}

// The worst cases of labelling: the whole frame one component, every foreground pixel a component
// of its own, components of one and two pixels by the hundred thousand, long runs, components at
// and across the frame's edges, more than 512 components, and single components whose runs meet
// only late (snakes, a spiral, a comb joined at its foot), whatever order a fill takes them in.
TEST(DetectorLabeller, WorstCasesMatchNaiveLabeller) {
  constexpr int w = kavor_test::kFrameWidth;
  constexpr int h = kavor_test::kFrameHeight;
  // The pixel value painted at (column, row): varied, 128 to 255, saturated now and then.
  const auto level = [](int column, int row) {
    return static_cast<std::uint8_t>(128 + (column * 7 + row * 13) % 128);
  };
  const auto lattice = [&](int step, auto&& shape) {
    Frame frame = kavor_test::uniform_frame(0);
    for (int row = 0; row < h; row += step) {
      for (int column = 0; column < w; column += step) shape(frame, column, row);
    }
    return frame;
  };
  const auto paint = [&](Frame& frame, int column, int row) {
    if (column >= 0 && column < w && row >= 0 && row < h) {
      kavor_test::set_pixel(frame, column, row, level(column, row));
    }
  };
  const auto pattern = [&](auto&& foreground) {
    Frame frame(kFrameSize);
    for (int row = 0; row < h; ++row) {
      for (int column = 0; column < w; ++column) {
        kavor_test::set_pixel(frame, column, row, foreground(column, row) ? level(column, row) : 127);
      }
    }
    return frame;
  };
  // At (column, row): one pixel, a pair across or down, or an L of three, by a pattern.
  const auto single_pair_or_l = [&](Frame& frame, int column, int row) {
    const int kind = (column * 7 + row * 5) / 3 % 5;
    paint(frame, column, row);
    if (kind == 1 || kind == 3) paint(frame, column + 1, row);
    if (kind == 2 || kind == 3) paint(frame, column, row + 1);
  };
  const auto staggered_pair = [&](Frame& frame, int column, int row) {
    paint(frame, column + (row / 4) % 3, row);
    paint(frame, column + 1 + (row / 4) % 3, row);
  };
  // A square spiral of 1-pixel walls two pixels apart, entered from the top left corner and wound
  // inwards, so its first pixel is at the corner and its last at the centre.
  const auto spiral = [&] {
    Frame frame = kavor_test::uniform_frame(0);
    int left = 0, top = 0, right = w - 1, bottom = h - 1;
    while (left <= right && top <= bottom) {
      for (int c = left; c <= right; ++c) paint(frame, c, top);
      for (int r = top; r <= bottom; ++r) paint(frame, right, r);
      if (top + 2 > bottom) break;
      for (int c = right; c >= left; --c) paint(frame, c, bottom);
      for (int r = bottom; r >= top + 2; --r) paint(frame, left, r);
      paint(frame, left + 1, top + 2);
      left += 2, top += 2, right -= 2, bottom -= 2;
    }
    return frame;
  };
  const std::vector<Sample> samples = {
      {"all 128", kavor_test::uniform_frame(128)},
      {"all foreground, varied", threshold_noise(1.0, 12)},
      {"checkerboard, other phase", pattern([](int c, int r) { return (c + r) % 2 == 1; })},
      {"checkerboard of 128 on 127", pattern([](int c, int r) { return (c + r) % 2 == 0; })},
      {"singles, pairs and Ls", lattice(3, single_pair_or_l)},
      {"singles two apart", lattice(2, paint)},
      {"pairs", lattice(4, staggered_pair)},
      {"frame border and specks inside", pattern([](int c, int r) {
         return c == 0 || r == 0 || c == w - 1 || r == h - 1 || (c % 5 == 2 && r % 3 == 2);
       })},
      {"specks along the border", pattern([](int c, int r) {
         return (c == 0 || r == 0 || c == w - 1 || r == h - 1) && (c + r) % 2 == 0;
       })},
      {"every other row", pattern([](int, int r) { return r % 2 == 0; })},
      {"every other column", pattern([](int c, int) { return c % 2 == 1; })},
      {"runs across the row break",
       pattern([](int c, int r) { return r % 2 == 0 ? c >= w - 70 : c < 70 + r % 64; })},
      {"long runs with gaps",
       pattern([](int c, int r) { return (c + 37 * r) % 97 != 0 && (c + 11 * r) % 131 != 5; })},
      {"staircases", pattern([](int c, int r) { return (c - r + 4 * h) % 9 < 2; })},
      {"vertical snake",
       pattern([](int c, int r) { return c % 2 == 0 || (c % 4 == 1 ? r == h - 1 : r == 0); })},
      {"horizontal snake",
       pattern([](int c, int r) { return r % 2 == 0 || (r % 4 == 1 ? c == w - 1 : c == 0); })},
      {"comb joined at its foot", pattern([](int c, int r) { return r == h - 1 || c % 3 == 0; })},
      {"spiral", spiral()},
  };
  expect_naive_results(samples);
}

TEST(DetectorLabeller, OtherShapesOfTheSameFrameSize) {
  const Frame frame = threshold_noise(0.55, 77);
  kavor::Detector detector;
  for (const auto& [width, height] : {std::pair{720, 2160}, std::pair{1080, 1440}, std::pair{1555200, 1}}) {
    SCOPED_TRACE(width);
    detector.run(frame.data(), width, height);
    EXPECT_EQ(std::memcmp(as_record(detector).get(), naive_detect(frame, width, height).get(),
                          sizeof(KavorDetections)),
              0);
  }
}

TEST(DetectorLabeller, RefusesAnotherFrameSize) {
  const Frame frame = kavor_test::marker_frame(20, 9);
  kavor::Detector detector;
  detector.run(frame.data(), kavor_test::kFrameWidth, kavor_test::kFrameHeight);
  const auto before = as_record(detector);
  for (const auto& [width, height] : {std::pair{1441, 1080}, std::pair{1440, 1079}, std::pair{-1440, -1080},
                                      std::pair{0, 1080}, std::pair{1555200, 0}}) {
    SCOPED_TRACE(width);
    try {
      detector.run(frame.data(), width, height);
      ADD_FAILURE() << "accepted " << width << "x" << height;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "detector geometry changed");
    }
  }
  // A refused frame leaves the last results alone.
  EXPECT_EQ(std::memcmp(as_record(detector).get(), before.get(), sizeof(KavorDetections)), 0);
}

TEST(DetectorScan, KernelsAgreeWithAPlainLoop) {
  constexpr std::size_t blocks = 4096;
  std::mt19937_64 rng(3);
  std::vector<std::uint8_t> image(blocks * kavor::kScanBlock);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng() % 128);  // background up to 127
  // Foreground (128 or more) at every position within a block, in a sparse set of blocks.
  for (std::size_t b = 5; b < blocks; b += 1 + rng() % 40) {
    image[b * kavor::kScanBlock + rng() % kavor::kScanBlock] = static_cast<std::uint8_t>(128 + rng() % 128);
  }
  image[blocks * kavor::kScanBlock - 1] = 128;  // the very last byte
  const auto plain = [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      for (std::size_t k = 0; k < kavor::kScanBlock; ++k) {
        if (image[b * kavor::kScanBlock + k] >= 128) return b;
      }
    }
    return last;
  };
  for (const auto& [name, search] : kernels()) {
    SCOPED_TRACE(name);
    for (std::size_t first = 0; first < blocks; first += 1 + rng() % 7) {
      const std::size_t last = std::min(blocks, first + rng() % 300);
      ASSERT_EQ(search(image.data(), first, last), plain(first, last)) << first << " " << last;
    }
    EXPECT_EQ(search(image.data(), blocks - 1, blocks), blocks - 1);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < kavor::kScanBlock; ++k) {
      if (image[b * kavor::kScanBlock + k] >= 128) bits |= std::uint64_t{1} << k;
    }
    ASSERT_EQ(kavor::foreground_bits(image.data() + b * kavor::kScanBlock), bits) << b;
  }
}

TEST(DetectorScan, LoneBitsAgreeWithNeighbourLooks) {
  const std::vector<Frame> frames = {threshold_noise(0.2, 41), threshold_noise(0.5, 42),
                                     kavor_test::checkerboard_frame()};
  for (const std::uint32_t width : {64u, 100u, 720u, 1440u, 4800u}) {
    SCOPED_TRACE(width);
    for (const Frame& frame : frames) {
      const auto fg = [&](std::size_t p) { return frame[p] >= 128; };
      for (std::size_t base = (width + 63) / 64 * 64; base + 64 + width <= frame.size(); base += 64) {
        std::uint64_t lone = 0;
        for (std::size_t k = 0; k < 64; ++k) {
          const std::size_t p = base + k;
          const std::size_t column = p % width;
          const bool left = column > 0 && fg(p - 1);
          const bool right = column + 1 < width && fg(p + 1);
          if (fg(p) && !left && !right && !fg(p - width) && !fg(p + width)) lone |= std::uint64_t{1} << k;
        }
        ASSERT_EQ(kavor::lone_bits(frame.data(), base, width, static_cast<std::uint32_t>(base % width)), lone)
            << base;
      }
    }
  }
}

TEST(DetectorScan, MaskKernelsAgree) {
  const Frame frame = threshold_noise(0.5, 43);
  for (std::size_t base = 0; base + 64 <= frame.size(); base += 64) {
    const std::uint64_t bits = kavor::foreground_bits(frame.data() + base);
    ASSERT_EQ(bits, kavor::foreground_bits_portable(frame.data() + base)) << base;
    ASSERT_EQ(kavor::bit_count(bits), static_cast<std::uint32_t>(std::popcount(bits))) << base;
  }
  for (const std::uint64_t bits : {std::uint64_t{0}, ~std::uint64_t{0}, std::uint64_t{1} << 63}) {
    EXPECT_EQ(kavor::bit_count(bits), static_cast<std::uint32_t>(std::popcount(bits)));
  }
}

TEST(DetectorScan, RunSumsKernelsAgreeWithAPlainLoop) {
  std::vector<std::pair<std::string, kavor::RunSummer>> kernels{{"portable", kavor::run_sums_portable},
                                                                {"chosen", kavor::run_sums}};
#if defined(__x86_64__)
  kernels.emplace_back("sse2", kavor::run_sums_sse2);
#endif
  const Frame noise = threshold_noise(0.9, 44);
  const Frame saturated = kavor_test::uniform_frame(255);
  const auto plain = [](const std::uint8_t* pixels, std::size_t count) {
    kavor::RunSums sums;
    for (std::size_t k = 0; k < count; ++k) {
      sums.sum += pixels[k];
      sums.weighted += k * pixels[k];
      sums.peak = std::max<std::uint32_t>(sums.peak, pixels[k]);
    }
    return sums;
  };
  // Every length up to a few vectors at every alignment, rows, and the whole frame as one run.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t count = 1; count <= 70; ++count) {
    for (std::size_t offset = 0; offset < 16; ++offset) runs.emplace_back(1000 + 37 * count + offset, count);
  }
  for (std::size_t count : {1439u, 1440u, 4321u}) runs.emplace_back(5, count);
  for (const auto& [name, kernel] : kernels) {
    SCOPED_TRACE(name);
    for (const auto& [offset, count] : runs) {
      const kavor::RunSums expected = plain(noise.data() + offset, count);
      const kavor::RunSums got = kernel(noise.data() + offset, count);
      ASSERT_EQ(got.sum, expected.sum) << offset << " " << count;
      ASSERT_EQ(got.weighted, expected.weighted) << offset << " " << count;
      ASSERT_EQ(got.peak, expected.peak) << offset << " " << count;
    }
    const kavor::RunSums whole = kernel(saturated.data(), saturated.size());
    EXPECT_EQ(whole.sum, 255u * kFrameSize);
    EXPECT_EQ(whole.weighted, 255u * (kFrameSize * (kFrameSize - 1) / 2));
    EXPECT_EQ(whole.peak, 255u);
  }
}

TEST(DetectorScan, RowDividerIsExactOverTheFrame) {
  for (std::uint32_t divisor : {1u, 2u, 3u, 7u, 720u, 1080u, 1440u, 65536u, 1555199u, 1555200u}) {
    const kavor::RowDivider row_of(divisor);
    for (std::uint32_t n = 0; n < kFrameSize; ++n) ASSERT_EQ(row_of(n), n / divisor) << n << " / " << divisor;
  }
}

}  // namespace
