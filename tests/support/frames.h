#pragma once

// Synthetic camera frames for the detector's tests, benchmarks and example hosts: packed
// 1440 x 1080 Mono8 images of round markers on a dark background with sensor noise.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavor_test {

inline constexpr int kFrameWidth = 1440;
inline constexpr int kFrameHeight = 1080;
inline constexpr std::size_t kFrameSize = static_cast<std::size_t>(kFrameWidth) * kFrameHeight;

using Frame = std::vector<std::uint8_t>;

// A rendered marker: centre in pixels (0 = centre of the first column or row), the radius inside
// which pixels are foreground, and the level at the centre; a level above 255 is overdriven, so
// the marker's core is saturated.
struct Marker {
  double x;
  double y;
  double radius;
  int level;
  int area;  // foreground pixels, 20 to 40
};

// Every pixel `value`.
Frame uniform_frame(std::uint8_t value);

inline void set_pixel(Frame& frame, int column, int row, std::uint8_t value) {
  frame[static_cast<std::size_t>(row) * kFrameWidth + column] = value;
}

// Dark background with sensor noise: values 8 to 53, far below the foreground threshold 128.
Frame dark_frame(std::uint64_t seed);

// `count` separate round markers of 20 to 40 foreground pixels on dark_frame(seed): values fall
// from the centre level (170 to 254, or overdriven to 320 for about a fifth, whose cores
// saturate) to at least 136 at the radius, then through
// a halo below 128 into the background. Markers keep clear of each other's halo and of the frame
// edge. The markers, in the order they were placed, go to *markers when given.
Frame marker_frame(int count, std::uint64_t seed, std::vector<Marker>* markers = nullptr);

// Draws `marker` over what the frame holds (the brighter value wins), its halo included; pixels
// outside the frame are left out, and `area` is not read.
void draw_marker(Frame& frame, const Marker& marker);

// 0 and 255 alternating in both directions: every foreground pixel is a component of its own.
Frame checkerboard_frame();

}  // namespace kavor_test
