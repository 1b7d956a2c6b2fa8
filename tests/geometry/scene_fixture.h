#pragma once

// A synthetic exposure with its prepared Views, shared by the tests that reach into the search.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "geometry/camera.h"
#include "support/rig.h"

namespace kavor_test {

struct Scene {
  std::vector<Vec3> markers;
  Exposure exposure;
  std::vector<kavor::View> views;
};

// `markers` markers at least 8 px apart in every image, seen by a ring of `cameras` cameras.
inline Scene scene(int cameras, int markers, std::uint64_t seed, double clutter = 0.0, double noise_px = 0.0) {
  const Rig rig = ring_rig(cameras);
  std::mt19937_64 rng(seed);
  Scene s;
  s.markers = separated_markers(rig, markers, rng, 8.0);
  ObserveOptions options;
  options.clutter = clutter;
  options.noise_px = noise_px;
  options.seed = seed;
  s.exposure = observe(rig, s.markers, options);
  s.views = kavor::prepare(*s.exposure.input);
  return s;
}

// Every detection pair of every View pair: what an unfiltered seeding visits when no two Views share
// a centre.
inline std::uint64_t visited_pairs(std::span<const kavor::View> views) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    for (std::size_t j = i + 1; j < views.size(); ++j) total += views[i].detections.size() * views[j].detections.size();
  }
  return total;
}

}  // namespace kavor_test
