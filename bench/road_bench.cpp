// The example host's whole live road for 16 cameras x 60 markers (63 blobs a camera with the
// distractors, under the 64 that admission takes) on pools of 1, 2, 4 and 8 workers: detection,
// encoding, acceptor and coordinator, reconstruction (prepare and compute of both output
// streams), documents (finish of both streams and writing them out) and journal submission,
// each timed by the road itself. Frame rendering is left out: it stands in for the cameras.
// Time is the road's own per exposure (manual time), so items_per_second is exposures per second.
// Target: acceptor + coordinator, documents and journal together at most 10 % of the whole
// (around_pct); encoding, the host's own, is reported apart and with them (encoding_pct).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "road.h"

namespace {

constexpr int kCameras = 16;
constexpr int kMarkers = 60;
constexpr int kExposures = 200;

void BM_Road(benchmark::State& state) {
  std::string directory = (std::filesystem::temp_directory_path() / "kavor-road-bench-XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  kavor_road::Options options;
  options.cameras = kCameras;
  options.markers = kMarkers;
  options.exposures = kExposures;
  options.workers = static_cast<int>(state.range(0));
  options.directory = directory;
  {
    kavor_road::Road road(options);
    using kavor_road::kStageCount;
    auto road_ns = [&road] {
      std::uint64_t sum = 0;
      for (int s = kavor_road::kDetect; s < kStageCount; ++s) sum += road.live().stage_ns[s];
      return sum;
    };
    int exposure = 0;
    for (auto _ : state) {
      road.render(exposure);
      const std::uint64_t before = road_ns();
      road.capture(exposure);
      state.SetIterationTime(static_cast<double>(road_ns() - before) / 1e9);
      ++exposure;
    }
    road.end_live();
    if (road.failure_count() != 0) {
      state.SkipWithError(road.failures().front().c_str());
    } else if (road.live().released != static_cast<std::uint64_t>(kExposures)) {
      state.SkipWithError("not every exposure was released");
    }

    const auto& ns = road.live().stage_ns;
    const double whole = static_cast<double>(road_ns());
    const double around = static_cast<double>(ns[kavor_road::kIntake] + ns[kavor_road::kDocuments] +
                                              ns[kavor_road::kJournal]);
    const auto per_exposure = benchmark::Counter::kAvgIterations;
    state.counters["detect_ms"] = benchmark::Counter(ns[kavor_road::kDetect] / 1e6, per_exposure);
    state.counters["encode_ms"] = benchmark::Counter(ns[kavor_road::kEncode] / 1e6, per_exposure);
    state.counters["intake_ms"] = benchmark::Counter(ns[kavor_road::kIntake] / 1e6, per_exposure);
    state.counters["reconstruct_ms"] = benchmark::Counter(ns[kavor_road::kReconstruct] / 1e6, per_exposure);
    state.counters["documents_ms"] = benchmark::Counter(ns[kavor_road::kDocuments] / 1e6, per_exposure);
    state.counters["journal_ms"] = benchmark::Counter(ns[kavor_road::kJournal] / 1e6, per_exposure);
    state.counters["around_pct"] = 100.0 * around / whole;
    state.counters["encoding_pct"] = 100.0 * static_cast<double>(ns[kavor_road::kEncode]) / whole;
    state.counters["journal_finish_ms"] = road.live().journal_finish_ns / 1e6;
    state.SetItemsProcessed(state.iterations());
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

BENCHMARK(BM_Road)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(kExposures)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
