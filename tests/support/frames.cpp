/*
 * Renders synthetic Mono8 frames from seeded `std::mt19937_64` generators, so the same seed always
 * gives the same frame. `dark_frame` fills every pixel with noise. `marker_frame` draws on that
 * background, places random markers and keeps only those whose pixel area is in range and whose
 * centres lie far enough from those already placed. `draw_marker` paints each kept marker with the
 * same distance-to-centre test that `foreground_area` counts with.
 */
#include "support/frames.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace kavor_test {

namespace {

constexpr double kMinRadius = 2.5;
constexpr double kMaxRadius = 3.6;
constexpr double kHalo = 1.5;
constexpr int kMinArea = 20;
constexpr int kMaxArea = 40;

// The top 53 bits scaled by 2^-53 give a fraction in [0, 1), so the result lies in [low, high).
double uniform(std::mt19937_64& rng, double low, double high) {
  return low + (high - low) * (static_cast<double>(rng() >> 11) * 0x1p-53);
}

// Counts the pixel centres within `radius` over the marker's bounding box, without clipping to the
// frame; `marker_frame`'s margin keeps every box inside.
int foreground_area(double x, double y, double radius) {
  int area = 0;
  for (int row = static_cast<int>(std::floor(y - radius)); row <= static_cast<int>(std::ceil(y + radius));
       ++row) {
    for (int col = static_cast<int>(std::floor(x - radius)); col <= static_cast<int>(std::ceil(x + radius));
         ++col) {
      if (std::hypot(col - x, row - y) <= radius) ++area;
    }
  }
  return area;
}

}  // namespace

void draw_marker(Frame& frame, const Marker& m) {
  const double reach = m.radius + kHalo;
  const int top = std::max(0, static_cast<int>(std::floor(m.y - reach)));
  const int bottom = std::min(kFrameHeight - 1, static_cast<int>(std::ceil(m.y + reach)));
  const int left = std::max(0, static_cast<int>(std::floor(m.x - reach)));
  const int right = std::min(kFrameWidth - 1, static_cast<int>(std::ceil(m.x + reach)));
  for (int row = top; row <= bottom; ++row) {
    for (int col = left; col <= right; ++col) {
      const double d = std::hypot(col - m.x, row - m.y);
      double v = 0.0;
      // Brightness falls quadratically from `level` at the centre to exactly 136 at the radius (t
      // = 1). An overdriven 320 at t = 0.5 gives 320 - 184 * 0.25 = 274, clamped to 255.
      if (d <= m.radius) {
        const double t = d / m.radius;
        v = std::min(255.0, m.level - (m.level - 136.0) * t * t);
      } else if (d < reach) {
        // The halo falls linearly from 110 at the radius to 0 at `reach`, staying below the 128
        // foreground threshold.
        v = 110.0 * (1.0 - (d - m.radius) / kHalo);
      }
      std::uint8_t& pixel = frame[static_cast<std::size_t>(row) * kFrameWidth + col];
      pixel = std::max(pixel, static_cast<std::uint8_t>(std::lround(v)));
    }
  }
}

Frame uniform_frame(std::uint8_t value) { return Frame(kFrameSize, value); }

Frame dark_frame(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Frame frame(kFrameSize);
  for (std::uint8_t& pixel : frame) {
    const std::uint64_t r = rng();
    // Three 4-bit fields of 0 to 15 each, added to 8, keep every value between 8 and 53.
    pixel = static_cast<std::uint8_t>(8 + (r & 15) + (r >> 4 & 15) + (r >> 8 & 15));
  }
  return frame;
}

Frame marker_frame(int count, std::uint64_t seed, std::vector<Marker>* markers) {
  Frame frame = dark_frame(seed);
  std::mt19937_64 rng(seed ^ 0x6d61726b6572ull);
  // margin = 3.6 + 1.5 + 1 = 6.1, so the centres are at least 12.2 apart and two halos of reach at
  // most 5.1 never meet.
  const double margin = kMaxRadius + kHalo + 1.0;
  const double spacing = 2.0 * margin;
  std::vector<Marker> placed;
  for (int attempts = 0; static_cast<int>(placed.size()) < count; ++attempts) {
    // Gives up after 1000 tries per marker; a count of zero or less places nothing and returns the
    // noise frame alone.
    if (attempts > 1000 * count) throw std::runtime_error("no room for the markers");
    Marker m{uniform(rng, margin, kFrameWidth - 1 - margin), uniform(rng, margin, kFrameHeight - 1 - margin),
             uniform(rng, kMinRadius, kMaxRadius), 0, 0};
    m.level = rng() % 5 == 0 ? 320 : static_cast<int>(uniform(rng, 170.0, 254.0));
    m.area = foreground_area(m.x, m.y, m.radius);
    if (m.area < kMinArea || m.area > kMaxArea) continue;
    const bool clear = std::none_of(placed.begin(), placed.end(), [&](const Marker& other) {
      return std::hypot(other.x - m.x, other.y - m.y) < spacing;
    });
    if (!clear) continue;
    draw_marker(frame, m);
    placed.push_back(m);
  }
  if (markers != nullptr) *markers = std::move(placed);
  return frame;
}

Frame checkerboard_frame() {
  Frame frame(kFrameSize);
  for (int row = 0; row < kFrameHeight; ++row) {
    for (int col = 0; col < kFrameWidth; ++col) set_pixel(frame, col, row, (row + col) % 2 == 0 ? 255 : 0);
  }
  return frame;
}

}  // namespace kavor_test
