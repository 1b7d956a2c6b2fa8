// Owned observations and exposures: decode plus view of a realistic frame, and assembling the
// exposure of a full 16-camera rig with 64 detections a camera.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "support/observation_builder.h"
#include "support/rig.h"

namespace {

kavor_test::Bytes frame(const std::string& node, std::size_t points) {
  return kavor_test::capture_frame(node, points).encode();
}

// Every iteration decodes a fresh owned observation, fills the view from it and destroys it, so
// allocation and release are timed with the decode.
void decode_and_view(benchmark::State& state, std::size_t points) {
  const kavor_test::Bytes bytes = frame("node-03", points);
  KavorObservationView view;
  for (auto _ : state) {
    KavorOwnedObservation* observation = kavor_runtime_decode(bytes.data(), bytes.size(), nullptr, 0);
    kavor_runtime_observation_view(observation, &view);
    // Keeps the view's contents observable, so the view call is not optimised away.
    benchmark::DoNotOptimize(view);
    kavor_runtime_observation_destroy(observation);
  }
  // The encoded size of the one frame decoded in every iteration.
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeAndView64Points(benchmark::State& state) { decode_and_view(state, 64); }
void BM_DecodeAndView512Points(benchmark::State& state) { decode_and_view(state, 512); }

void BM_ExposureCreate16x64(benchmark::State& state) {
  constexpr int kCameras = 16;
  const auto calibration = kavor_test::calibration(kavor_test::ring_rig(kCameras));
  std::vector<std::string> names;
  std::vector<KavorStringView> name_views;
  for (int c = 0; c < kCameras; ++c) names.push_back("node-" + std::to_string(c));
  // Views are taken only after every name is built, because growing the vector could move the
  // strings the views point into.
  for (const std::string& name : names) name_views.push_back({name.data(), name.size()});
  KavorRuntime* runtime = kavor_runtime_create(calibration.get(), name_views.data(), nullptr, 0);
  std::vector<KavorOwnedObservation*> observations;
  // The frames carry the node names the runtime was created with, 64 detections each. They are
  // decoded once, outside the timed loop.
  for (const std::string& name : names) {
    const kavor_test::Bytes bytes = frame(name, 64);
    observations.push_back(kavor_runtime_decode(bytes.data(), bytes.size(), nullptr, 0));
  }
  if (runtime == nullptr || observations.back() == nullptr) {
    state.SkipWithError("setup failed");
    return;
  }
  // Only creating and destroying the exposure is timed. The same 16 observations are reused in
  // every iteration.
  for (auto _ : state) {
    KavorExposure* exposure =
        kavor_runtime_exposure_create(runtime, observations.data(), observations.size(), nullptr, 0);
    benchmark::DoNotOptimize(exposure);
    kavor_runtime_exposure_destroy(exposure);
  }
  for (KavorOwnedObservation* o : observations) kavor_runtime_observation_destroy(o);
  kavor_runtime_destroy(runtime);
}

BENCHMARK(BM_DecodeAndView64Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAndView512Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExposureCreate16x64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
