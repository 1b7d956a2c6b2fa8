// The detector against the memory floor: the bare read of a frame (the sum of all its bytes) is
// the least any detector must spend, so the typical frame is judged as a multiple of it, with the
// frame warm in the cache and cold (rotating over more frames than the last-level cache holds).
// After the table the program prints each detector figure as a multiple of its floor.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "detector/detection.h"
#include "detector/scan.h"
#include "kavor_detector.h"
#include "support/frames.h"

namespace {

using kavor_test::Frame;

// 24 frames of 1.5 MB: 37 MB, several times any last-level cache we run on.
constexpr int kColdFrames = 24;

std::uint64_t sum_bytes(const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, b = zero;
  const auto* p = reinterpret_cast<const __m128i*>(data);
  for (std::size_t k = 0; k < size / 16; k += 4) {
    a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(p + k), zero));
    b = _mm_add_epi64(b, _mm_sad_epu8(_mm_loadu_si128(p + k + 1), zero));
    a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(p + k + 2), zero));
    b = _mm_add_epi64(b, _mm_sad_epu8(_mm_loadu_si128(p + k + 3), zero));
  }
  const __m128i s = _mm_add_epi64(a, b);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
#else
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < size; ++k) sum += data[k];
  return sum;
#endif
}

enum Scene { kTypical, kMarkers500, kAllSaturated, kCheckerboard, kStrokes };

Frame render(Scene scene, int seed) {
  switch (scene) {
    case kTypical:
      return kavor_test::marker_frame(100, seed);
    case kMarkers500:
      return kavor_test::marker_frame(500, seed);
    case kAllSaturated:
      return kavor_test::uniform_frame(255);
    case kCheckerboard:
      return kavor_test::checkerboard_frame();
    case kStrokes: {
      // Every other column foreground: 720 strokes the height of the frame, each row of them a run
      // of one pixel, the thinnest shape a run-by-run fill meets.
      Frame frame = kavor_test::uniform_frame(0);
      for (int row = 0; row < kavor_test::kFrameHeight; ++row) {
        for (int col = 0; col < kavor_test::kFrameWidth; col += 2) {
          kavor_test::set_pixel(frame, col, row, 200);
        }
      }
      return frame;
    }
  }
  return {};
}

// The frames of a scene: one for the warm runs, kColdFrames distinct ones for the cold runs.
const std::vector<Frame>& frames(Scene scene, bool cold) {
  static std::map<std::pair<Scene, bool>, std::vector<Frame>> cache;
  std::vector<Frame>& set = cache[{scene, cold}];
  if (set.empty()) {
    for (int k = 0; k < (cold ? kColdFrames : 1); ++k) set.push_back(render(scene, 100 + k));
  }
  return set;
}

void read_floor(benchmark::State& state, Scene scene, bool cold) {
  const std::vector<Frame>& set = frames(scene, cold);
  std::size_t k = 0;
  for (auto _ : state) {
    const Frame& frame = set[k++ % set.size()];
    benchmark::DoNotOptimize(sum_bytes(frame.data(), frame.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kavor_test::kFrameSize));
}

// Through the C export, as a host calls it.
void detect(benchmark::State& state, Scene scene, bool cold) {
  const std::vector<Frame>& set = frames(scene, cold);
  KavorDetector* detector = kavor_detector_create(nullptr, 0);
  auto out = std::make_unique<KavorDetections>();
  std::size_t k = 0;
  for (auto _ : state) {
    const Frame& frame = set[k++ % set.size()];
    if (kavor_detector_run(detector, frame.data(), frame.size(), out.get(), nullptr, 0) != 0) {
      state.SkipWithError("detector failed");
      break;
    }
    benchmark::DoNotOptimize(out->detection_count);
  }
  state.counters["detections"] = out->detection_count;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kavor_test::kFrameSize));
  kavor_detector_destroy(detector);
}

// The detector with a chosen scan kernel, to show what the wider vectors buy.
void detect_with(benchmark::State& state, kavor::ForegroundSearch search, bool cold) {
  const std::vector<Frame>& set = frames(kTypical, cold);
  kavor::Detector detector(search);
  std::size_t k = 0;
  for (auto _ : state) {
    const Frame& frame = set[k++ % set.size()];
    detector.run(frame.data(), kavor_test::kFrameWidth, kavor_test::kFrameHeight);
    benchmark::DoNotOptimize(detector.points().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kavor_test::kFrameSize));
}

// Console output as usual, then each detector figure as a multiple of the floor of its cache state:
// medians when the runs are repeated, else the single figures.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) single_[run.run_name.str()] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::map<std::string, double>& times = median_.empty() ? single_ : median_;
    for (const char* state : {"warm", "cold"}) {
      const auto floor = times.find(std::string("read_floor/") + state);
      if (floor == times.end()) continue;
      std::printf("\nmultiples of read_floor/%s (%.1f us):\n", state, floor->second);
      for (const auto& [name, time] : times) {
        if (name.rfind("detect", 0) == 0 && name.find(std::string("/") + state) != std::string::npos) {
          std::printf("  %-32s %8.2f\n", name.c_str(), time / floor->second);
        }
      }
    }
  }

 private:
  std::map<std::string, double> single_;
  std::map<std::string, double> median_;
};

void register_all() {
  const std::pair<const char*, Scene> scenes[] = {{"typical", kTypical},
                                                  {"markers500", kMarkers500},
                                                  {"all255", kAllSaturated},
                                                  {"checkerboard", kCheckerboard},
                                                  {"strokes", kStrokes}};
  for (const bool cold : {false, true}) {
    const std::string state = cold ? "cold" : "warm";
    benchmark::RegisterBenchmark(("read_floor/" + state).c_str(), read_floor, kTypical, cold)
        ->Unit(benchmark::kMicrosecond);
    for (const auto& [name, scene] : scenes) {
      // A pattern without noise is the same in every copy; its cold run would only measure the same
      // bytes.
      if (cold && (scene == kAllSaturated || scene == kCheckerboard || scene == kStrokes)) continue;
      benchmark::RegisterBenchmark(("detect/" + std::string(name) + "/" + state).c_str(), detect, scene, cold)
          ->Unit(benchmark::kMicrosecond);
    }
    std::vector<std::pair<const char*, kavor::ForegroundSearch>> kernels{
        {"words", kavor::find_foreground_words}};
#if defined(__x86_64__)
    kernels.emplace_back("sse2", kavor::find_foreground_sse2);
    if (kavor::avx2_available()) kernels.emplace_back("avx2", kavor::find_foreground_avx2);
#endif
    for (const auto& [name, search] : kernels) {
      benchmark::RegisterBenchmark(("detect_kernel/typical/" + std::string(name) + "/" + state).c_str(),
                                   detect_with, search, cold)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
