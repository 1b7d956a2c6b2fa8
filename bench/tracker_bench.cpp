// Tracker update and prediction at full capacity: 256 markers on smooth periodic paths, with and
// without 768 extra points (close pairs that never start tracks), and the prediction of 256 tracks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kavor_geometry.h"
#include "support/tracking_options.h"

namespace {

constexpr int kMarkers = 256;
constexpr int kFrames = 256;        // the paths repeat after this many exposures
constexpr double kFrameS = 0.01;
constexpr int kClutterPairs = 384;  // 768 extra points

// One exposure's points for every frame of the repeating paths; markers on a 16 x 4 x 4 grid of
// 0.3 m, each swinging by up to 0.1 m per axis with a whole number of periods per cycle.
class Scene {
 public:
  explicit Scene(bool clutter) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> amplitude(0.02, 0.1), phase(0.0, 6.283185307179586);
    std::uniform_int_distribution<int> cycles(1, 3);
    struct Path {
      double centre[3], amplitude[3], phase[3];
      int cycles[3];
    };
    std::vector<Path> paths(kMarkers);
    for (int i = 0; i < kMarkers; ++i) {
      Path& p = paths[i];
      const int cell[3] = {i % 16, (i / 16) % 4, i / 64};
      for (int c = 0; c < 3; ++c) {
        p.centre[c] = 0.3 * cell[c];
        p.amplitude[c] = amplitude(rng);
        p.phase[c] = phase(rng);
        p.cycles[c] = cycles(rng);
      }
    }
    // Close pairs in the same x range, 3 m above the markers: unassociated and within the margin
    // of each other, so every frame runs the full ambiguity test over them.
    std::uniform_real_distribution<double> x(0.0, 4.5), yz(0.0, 0.9);
    std::vector<std::array<double, 3>> extra;
    if (clutter) {
      for (int i = 0; i < kClutterPairs; ++i) {
        const std::array<double, 3> p{x(rng), yz(rng), 3.0 + yz(rng)};
        extra.push_back(p);
        extra.push_back({p[0] + 0.002, p[1], p[2]});
      }
    }
    std::vector<int> order(kMarkers + extra.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = static_cast<int>(j);
    std::shuffle(order.begin(), order.end(), rng);
    const double two_pi = 6.283185307179586;
    for (int f = 0; f < kFrames; ++f) {
      auto input = std::make_unique<KavorTrackingInput>();
      input->abi_version = 1;
      input->point_count = static_cast<uint32_t>(order.size());
      for (size_t j = 0; j < order.size(); ++j) {
        double* point = input->points[order[j]];
        if (j < static_cast<size_t>(kMarkers)) {
          const Path& p = paths[j];
          for (int c = 0; c < 3; ++c) {
            point[c] = p.centre[c] + p.amplitude[c] * std::sin(two_pi * p.cycles[c] * f / kFrames + p.phase[c]);
          }
        } else {
          std::copy(extra[j - kMarkers].begin(), extra[j - kMarkers].end(), point);
        }
      }
      frames_.push_back(std::move(input));
    }
  }

  // Feeds the next exposure; returns the update's status.
  int step(KavorTracker* tracker, KavorTrackingOutput* out) {
    KavorTrackingInput& input = *frames_[frame_ % kFrames];
    input.exposure_time_s = 1.0 + kFrameS * static_cast<double>(frame_);
    ++frame_;
    return kavor_tracker_update(tracker, &input, out, nullptr, 0);
  }

  double last_time() const { return 1.0 + kFrameS * static_cast<double>(frame_ - 1); }

 private:
  std::vector<std::unique_ptr<KavorTrackingInput>> frames_;
  long frame_ = 0;
};

struct Tracker {
  Tracker() : handle(kavor_tracker_create(&options, nullptr, 0)) {}
  ~Tracker() { kavor_tracker_destroy(handle); }
  KavorTrackingOptions options = kavor_test::capture_tracking_options();
  KavorTracker* handle;
};

// Runs the scene until every marker's track has been matched three times in a row.
bool warm_up(Scene& scene, Tracker& tracker, KavorTrackingOutput* out) {
  for (int i = 0; i < 4; ++i) {
    if (scene.step(tracker.handle, out) != 0) return false;
  }
  return out->active_tracks == kMarkers && out->missing_tracks == 0;
}

void update_steady(benchmark::State& state, bool clutter) {
  Scene scene(clutter);
  Tracker tracker;
  auto out = std::make_unique<KavorTrackingOutput>();
  if (!warm_up(scene, tracker, out.get())) {
    state.SkipWithError("the scene did not reach a steady state");
    return;
  }
  for (auto _ : state) {
    if (scene.step(tracker.handle, out.get()) != 0 || out->missing_tracks != 0) {
      state.SkipWithError("a marker was lost");
      break;
    }
    benchmark::DoNotOptimize(out->points[0]);
  }
}

void BM_Update256Tracks256Points(benchmark::State& state) { update_steady(state, false); }
void BM_Update256Tracks1024Points(benchmark::State& state) { update_steady(state, true); }

void BM_Predict256Tracks(benchmark::State& state) {
  Scene scene(false);
  Tracker tracker;
  auto out = std::make_unique<KavorTrackingOutput>();
  if (!warm_up(scene, tracker, out.get())) {
    state.SkipWithError("the scene did not reach a steady state");
    return;
  }
  KavorPredictions predictions;
  const double t = scene.last_time() + 0.5 * kFrameS;
  for (auto _ : state) {
    kavor_tracker_predict(tracker.handle, t, tracker.options.max_missing_s, &predictions, nullptr, 0);
    benchmark::DoNotOptimize(predictions.predictions[0]);
  }
  if (predictions.prediction_count != kMarkers) state.SkipWithError("not every track was predicted");
}

BENCHMARK(BM_Update256Tracks256Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update256Tracks1024Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Predict256Tracks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
