// The output pipeline of 16 cameras x 60 markers at 100 Hz, guided by the tracker's predictions:
// per exposure, prepare, compute (without a pool and on a pool of 8) and finish into the JSON or
// the binary document. Reports compute, the tracker update and the document writing apart, from
// the plans' own stage timings, and finish (tracker update and document together, timed around
// the call) as a share of compute. Target: finish at most 5 % of compute on a pool of 8.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "support/observation_builder.h"
#include "support/rig.h"
#include "support/tracking_options.h"

namespace {

// Every trigger pushes one observation per camera, so each exposure gathers 16 observations.
constexpr int kCameras = 16;
constexpr int kMarkers = 60;
constexpr std::uint64_t kTriggers = 128;  // one take; the tracker is primed anew when it repeats
// 10 ms between triggers, which is 100 exposures a second. Trigger n has host time n * 10 ms and
// exposure timestamp 1 s + n * 10 ms.
constexpr std::uint64_t kFrameNs = 10'000'000;
// Used for every observation's epoch id and timestamp domain, so all observations of the take
// share one epoch.
const std::string kEpoch = "epoch-1";

// The take: exposures of markers circling slowly, through a live coordinator, as a host pops them.
struct Take {
  KavorRuntime* runtime = nullptr;
  KavorCoordinator* coordinator = nullptr;
  std::vector<KavorExposure*> exposures;

  // Built once, outside any timing. Each trigger pushes all 16 observations and then pops once. A
  // null pop keeps nothing, and pipeline() catches that by requiring exactly 128 exposures.
  Take() {
    const kavor_test::Rig rig = kavor_test::ring_rig(kCameras);
    std::unique_ptr<KavorInput> calibration = kavor_test::calibration(rig);
    calibration->min_views = 3;  // keeps two-view ghosts out with 16 cameras
    std::vector<std::string> names;
    std::vector<KavorStringView> views;
    // All names are built before any view is taken, since a later push_back may reallocate and
    // move the strings the views point into.
    for (int c = 0; c < kCameras; ++c) names.push_back("node-" + std::to_string(c));
    for (const std::string& name : names) views.push_back({name.data(), name.size()});
    runtime = kavor_runtime_create(calibration.get(), views.data(), nullptr, 0);
    coordinator = kavor_coordinator_create(runtime, 1'000'000'000, nullptr, 0);
    const std::string source = "live";
    kavor_coordinator_context(coordinator, 1, {source.data(), source.size()}, 0, {nullptr, 0}, nullptr, 0);
    std::mt19937_64 rng(60);
    const std::vector<kavor_test::Vec3> centres = kavor_test::separated_markers(rig, kMarkers, rng, 4.0);
    for (std::uint64_t trigger = 1; trigger <= kTriggers; ++trigger) {
      // Trigger n is at t = n * 0.01 s, so trigger 1 gives t = 0.01 s.
      const double t = static_cast<double>(trigger * kFrameNs) / 1e9;
      std::vector<kavor_test::Vec3> markers = centres;
      // Marker m moves on a circle of radius 0.05 around its centre at 2 rad/s, with phase m.
      for (int m = 0; m < kMarkers; ++m) {
        markers[m][0] += 0.05 * std::cos(2.0 * t + m);
        markers[m][1] += 0.05 * std::sin(2.0 * t + m);
      }
      kavor_test::ObserveOptions options;
      options.noise_px = 0.2;
      options.clutter = 0.02;
      options.seed = trigger;
      const kavor_test::Exposure seen = kavor_test::observe(rig, markers, options);
      for (int c = 0; c < kCameras; ++c) {
        kavor_test::ObservationBuilder b = kavor_test::capture_frame(names[c], 0);
        const KavorCamera& camera = seen.input->cameras[c];
        for (std::uint32_t k = 0; k < camera.detection_count; ++k) {
          b.points.push_back({camera.detections[k].x, camera.detections[k].y, 12, 230, 2400.0, 0});
        }
        b.source_id = source;
        b.trigger_id = trigger;
        b.frame_seq = trigger;
        b.epoch_id = kEpoch;
        b.exposure_timestamp->domain = kEpoch;
        b.exposure_timestamp->value = 1'000'000'000 + trigger * kFrameNs;
        // The observation takes a round trip through the wire encoding, as a host receives it. The
        // decoded observation is destroyed here right after the push.
        const kavor_test::Bytes bytes = b.encode();
        KavorOwnedObservation* o = kavor_runtime_decode(bytes.data(), bytes.size(), nullptr, 0);
        // The host time is n * 10 ms and is passed twice. The exposure timestamp above is offset
        // by 1 s in the epoch's domain, so trigger 3 pushes at 30 ms with timestamp 1'030'000'000.
        const std::uint64_t now = trigger * kFrameNs;
        kavor_coordinator_push(coordinator, o, now, now, 0, nullptr, 0);
        kavor_runtime_observation_destroy(o);
      }
      if (KavorExposure* e = kavor_coordinator_pop(coordinator, nullptr, 0)) exposures.push_back(e);
    }
  }
  ~Take() {
    // Teardown runs in reverse order of creation: the exposures, then the coordinator, then the
    // runtime it was created from.
    for (KavorExposure* e : exposures) kavor_runtime_exposure_destroy(e);
    kavor_coordinator_destroy(coordinator);
    kavor_runtime_destroy(runtime);
  }
};

// A function-local static, so the take is built on first use and shared by every run of both
// benchmarks. Its cost falls before any timed loop.
const Take& take() {
  static const Take t;
  return t;
}

// One exposure per iteration, in release order, on a pool of range(0) workers (0: none).
void pipeline(benchmark::State& state, bool binary) {
  const Take& t = take();
  // Iteration i uses exposure i, and the registration runs 128 iterations, so every trigger must
  // have produced its exposure.
  if (t.exposures.size() != kTriggers) {
    state.SkipWithError("the take is incomplete");
    return;
  }
  const auto workers = static_cast<std::uint32_t>(state.range(0));
  char error[256] = "";
  // With 0 workers no executor is made, and compute receives a null pool.
  KavorExecutor* pool = workers > 0 ? kavor_executor_create(workers, 1, error, sizeof error) : nullptr;
  const KavorTrackingOptions options = kavor_test::capture_tracking_options();
  KavorTracker* tracker = kavor_tracker_create(&options, error, sizeof error);
  const std::string calibration_id = "bench-calibration";
  const std::string revision = "bench";
  const std::string profile = R"({"min_views":3})";
  const std::uint8_t cbor_profile[] = {0xa1, 0x69, 'm', 'i', 'n', '_', 'v', 'i', 'e', 'w', 's', 0x03};
  KavorOutputSettings settings{};
  settings.abi_version = static_cast<std::uint32_t>(kavor_output_abi());
  settings.guided = 1;
  settings.full_search_interval = 30;
  // 0.1 s is ten trigger intervals of 10 ms.
  settings.prediction_max_age_s = 0.1;
  settings.guidance_template.prior_min_views = 4;
  settings.guidance_template.prior_radius_px = 6.0;
  settings.guidance_template.prior_rms_ratio = 0.5;
  settings.calibration_id = {calibration_id.data(), calibration_id.size()};
  settings.solver_revision = {revision.data(), revision.size()};
  settings.solver_profile = {profile.data(), profile.size()};
  // The owner is created with the tracker, so it is destroyed before the tracker below.
  KavorOutputOwner* owner = kavor_output_owner_create(&settings, tracker, error, sizeof error);
  if ((workers > 0 && pool == nullptr) || tracker == nullptr || owner == nullptr) {
    state.SkipWithError(error);
    return;
  }

  double compute_ns = 0, track_ns = 0, encode_ns = 0, finish_ns = 0, bytes = 0;
  int guided = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    // With Iterations(kTriggers), one run uses each exposure once and never wraps. The reset only
    // matters for runs longer than the take, where the exposures restart at trigger 1.
    if (next == t.exposures.size()) {
      kavor_output_reset(owner, 0);  // the take repeats: prime the tracker anew
      next = 0;
    }
    const KavorExposure* exposure = t.exposures[next++];
    KavorOutputPlan* plan = kavor_output_prepare(owner, exposure, {"t/", 2}, error, sizeof error);
    // A failed prepare gives status 3, which sends the iteration to the skip path with prepare's
    // message.
    int status = plan != nullptr ? kavor_output_compute(plan, exposure, pool, error, sizeof error) : 3;
    KavorJsonBlob* document = nullptr;
    // Only the finish call is inside the clock. Prepare and compute are measured by the plan's own
    // stage timings instead.
    const auto start = std::chrono::steady_clock::now();
    if (status == 0) {
      status = binary ? kavor_output_finish_cbor(owner, plan, 0, 0, 0,
                                                 {reinterpret_cast<const char*>(cbor_profile), sizeof cbor_profile},
                                                 &document, error, sizeof error)
                      : kavor_output_finish(owner, plan, 0, 0, 0, &document, error, sizeof error);
    }
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      state.SkipWithError(error);
      kavor_output_plan_destroy(plan);
      // break, not return, so the owner, tracker and pool are still destroyed below.
      break;
    }
    finish_ns += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    std::uint64_t timings[KAVOR_OUTPUT_TIMING_COUNT];
    // When this call fails, the exposure adds nothing to compute, track or encode. Compute is
    // stages 1 and 2 together, track is stage 3 and encode is stage 4.
    if (kavor_output_timings(plan, timings, KAVOR_OUTPUT_TIMING_COUNT) == 0) {
      compute_ns += static_cast<double>(timings[1] + timings[2]);
      track_ns += static_cast<double>(timings[3]);
      encode_ns += static_cast<double>(timings[4]);
    }
    KavorSearchStats stats{};
    // Counts the exposures whose search ran in guided residual mode, reported below as a share of
    // iterations.
    if (kavor_output_search_stats(plan, &stats) == 0 && stats.mode == KAVOR_SEARCH_GUIDED_RESIDUAL) ++guided;
    bytes += static_cast<double>(kavor_json_blob_view(document).size);
    kavor_json_blob_destroy(document);
    kavor_output_plan_destroy(plan);
  }
  kavor_output_owner_destroy(owner);
  kavor_tracker_destroy(tracker);
  kavor_executor_destroy(pool);

  // kAvgIterations divides each total by the iteration count. For example, 128 exposures totalling
  // 12.8 ms of compute report 100 µs.
  const auto per_exposure = benchmark::Counter::kAvgIterations;
  state.counters["compute_us"] = benchmark::Counter(compute_ns / 1e3, per_exposure);
  state.counters["track_us"] = benchmark::Counter(track_ns / 1e3, per_exposure);
  state.counters["encode_us"] = benchmark::Counter(encode_ns / 1e3, per_exposure);
  state.counters["finish_us"] = benchmark::Counter(finish_ns / 1e3, per_exposure);
  // A ratio of totals: finish 512 µs against compute 12 800 µs gives 4 %, within the 5 % target.
  // With no stage timings it reports 0.
  state.counters["finish_pct"] = compute_ns > 0 ? 100.0 * finish_ns / compute_ns : 0.0;
  state.counters["guided_pct"] = 100.0 * guided / static_cast<double>(state.iterations());
  state.counters["document_kb"] = benchmark::Counter(bytes / 1e3, per_exposure);
}

void BM_OutputJson(benchmark::State& state) { pipeline(state, false); }
void BM_OutputCbor(benchmark::State& state) { pipeline(state, true); }

// Fixed at 128 iterations, so each repetition runs the take once with a fresh tracker and owner.
// Real time is used because compute runs on pool threads.
BENCHMARK(BM_OutputJson)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(8)
    ->Iterations(kTriggers)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_OutputCbor)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(8)
    ->Iterations(kTriggers)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The split comes from the plans' own stage timings.
  setenv("KAVOR_STAGE_TIMINGS", "1", 1);
  // The variable is set before any benchmark starts, so every take and plan is built with it in
  // place.
  benchmark::Initialize(&argc, argv);
  // Leftover command-line arguments end the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
