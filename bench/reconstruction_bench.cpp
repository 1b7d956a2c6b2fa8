// Reconstruction of synthetic exposures at 1440 x 1080 with 0.2 px noise and 2 % clutter
// detections, without a pool and on pools of 2, 4 and 8 workers. Reports the stage split from the
// stage timings and the accuracy against the known markers.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavor_geometry.h"
#include "support/rig.h"

namespace {

struct Scene {
  std::vector<kavor_test::Vec3> markers;
  kavor_test::Exposure exposure;
};

// The seed depends only on cameras and markers (16 x 60 gives 16060), so all four worker counts of
// a configuration reconstruct the same scene.
Scene make_scene(int cameras, int markers) {
  const kavor_test::Rig rig = kavor_test::ring_rig(cameras);
  std::mt19937_64 rng(static_cast<std::uint64_t>(cameras * 1000 + markers));
  Scene s;
  // Markers at least two gates apart in every image, as a marker set is laid out.
  s.markers = kavor_test::separated_markers(rig, markers, rng, 4.0);
  kavor_test::ObserveOptions options;
  options.noise_px = 0.2;
  options.clutter = 0.02;
  options.seed = 7;
  s.exposure = kavor_test::observe(rig, s.markers, options);
  s.exposure.input->min_views = 3;
  return s;
}

// stages[k] is reported under the k-th name, so the names follow the order of the library's stage
// timings. The array is sized by KAVOR_GEOMETRY_TIMING_COUNT.
constexpr std::array<const char*, KAVOR_GEOMETRY_TIMING_COUNT> kStageNames = {
    "prepare_us", "guidance_us", "seeds_us", "hypotheses_us", "fit_us", "selection_us", "output_us"};

void BM_Reconstruct(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  const int markers = static_cast<int>(state.range(1));
  const auto workers = static_cast<std::uint32_t>(state.range(2));
  const Scene scene = make_scene(cameras, markers);
  char error[256];
  KavorExecutor* pool = nullptr;
  if (workers > 0) {
    pool = kavor_executor_create(workers, 1, error, sizeof error);
    if (pool == nullptr) {
      state.SkipWithError(error);
      return;
    }
  }
  // Reused across iterations. The score below reads what the last run left in it.
  auto output = std::make_unique<KavorOutput>();
  std::array<double, KAVOR_GEOMETRY_TIMING_COUNT> stages{};
  int status = 0;
  for (auto _ : state) {
    status = pool != nullptr
                 ? kavor_reconstruct_with_executor(pool, scene.exposure.input.get(), output.get(), error, sizeof error)
                 : kavor_reconstruct(scene.exposure.input.get(), output.get(), error, sizeof error);
    std::uint64_t t[KAVOR_GEOMETRY_TIMING_COUNT];
    if (kavor_geometry_last_timings(t, KAVOR_GEOMETRY_TIMING_COUNT) == 0) {
      // Per-stage totals in µs over all iterations, averaged per iteration when the counters are
      // set.
      for (std::size_t k = 0; k < stages.size(); ++k) stages[k] += static_cast<double>(t[k]) / 1e3;
    }
  }
  kavor_executor_destroy(pool);
  // status holds the last iteration's result. A failure there skips the run, with the pool already
  // destroyed.
  if (status != 0) {
    state.SkipWithError(error);
    return;
  }
  for (std::size_t k = 0; k < stages.size(); ++k) {
    state.counters[kStageNames[k]] = benchmark::Counter(stages[k], benchmark::Counter::kAvgIterations);
  }
  const kavor_test::Score s = kavor_test::score(scene.exposure, scene.markers, *output, 3);
  state.counters["max_error_mm"] = s.max_error_m * 1e3;
  // Recovered over expected, so 59 of 60 gives 0.983. With nothing expected it counts as 1.
  state.counters["recall"] = s.expected > 0 ? static_cast<double>(s.recovered) / s.expected : 1.0;
  state.counters["extra"] = s.extra;
  state.counters["points"] = output->point_count;
  state.counters["ambiguous"] = output->ambiguous_candidates;
}

// Each ArgsProduct adds one rig size with four worker counts, 12 runs in all. Workers 0 calls
// kavor_reconstruct without an executor.
BENCHMARK(BM_Reconstruct)
    ->ArgNames({"cameras", "markers", "workers"})
    ->ArgsProduct({{8}, {40}, {0, 2, 4, 8}})
    ->ArgsProduct({{12}, {50}, {0, 2, 4, 8}})
    ->ArgsProduct({{16}, {60}, {0, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stage split comes from the library's own stage timings.
  setenv("KAVOR_STAGE_TIMINGS", "1", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
