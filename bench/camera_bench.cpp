// Undistortion cost per detection, over a grid of pixels spanning the sensor.
#include <benchmark/benchmark.h>

#include "geometry/camera.h"
#include "support/rig.h"

namespace {

// Builds a view from the first camera of a two-camera ring rig, taking its focal lengths and
// principal point and all five distortion coefficients from `d`, with an identity pose.
kavor::View view_with(const kavor_test::Distortion& d) {
  const kavor_test::RigCamera rc = kavor_test::ring_rig(2, d).cameras[0];
  kavor::View v;
  v.rotation.setIdentity();
  v.translation.setZero();
  v.center.setZero();
  v.focal = {rc.fx, rc.fy};
  v.principal = {rc.cx, rc.cy};
  v.k1 = d.k1;
  v.k2 = d.k2;
  v.p1 = d.p1;
  v.p2 = d.p2;
  v.k3 = d.k3;
  return v;
}

void undistort(benchmark::State& state, kavor_test::Distortion d) {
  const kavor::View v = view_with(d);
  std::vector<Eigen::Vector2d> pixels;
  // A 45-pixel grid starting at 4: 24 rows (4 to 1039) by 32 columns (4 to 1399), so 768 pixels
  // per iteration.
  for (double y = 4; y < 1080; y += 45) {
    for (double x = 4; x < 1440; x += 45) pixels.emplace_back(x, y);
  }
  for (auto _ : state) {
    // DoNotOptimize keeps each result alive so the undistort calls cannot be dropped.
    for (const Eigen::Vector2d& p : pixels) benchmark::DoNotOptimize(kavor::undistort(p, v));
  }
  // items_per_second inverted is the time per detection.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pixels.size()));
}

// Registered as undistort/mild and undistort/strong.
BENCHMARK_CAPTURE(undistort, mild, kavor_test::kMildDistortion);
BENCHMARK_CAPTURE(undistort, strong, kavor_test::kStrongDistortion);

}  // namespace

BENCHMARK_MAIN();
