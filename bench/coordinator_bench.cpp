// The coordinator's own cost per exposure: 16 cameras with 64 points each, arriving in a shuffled
// order per trigger. Pushes (per observation) and pops (per exposure) are measured alone and
// together, against exposure creation alone in the same run, since every pop assembles one
// exposure: the coordinator's share is push-and-pop minus exposure creation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "support/observation_builder.h"
#include "support/rig.h"

namespace {

constexpr int kCameras = 16;
constexpr std::size_t kPoints = 64;
constexpr std::uint64_t kTriggers = 64;  // distinct triggers decoded once; the loop reuses them
const std::string kEpoch = "epoch-42";

struct Stream {
  KavorRuntime* runtime = nullptr;
  // arrival[t]: the 16 observations of trigger t + 1 in their shuffled arrival order.
  std::vector<std::vector<KavorOwnedObservation*>> arrival;
  // by_camera[t]: the same observations in camera order, as a pop hands them to creation.
  std::vector<std::vector<KavorOwnedObservation*>> by_camera;

  Stream() {
    const auto calibration = kavor_test::calibration(kavor_test::ring_rig(kCameras));
    std::vector<std::string> names;
    for (int c = 0; c < kCameras; ++c) names.push_back("node-" + std::to_string(c));
    std::vector<KavorStringView> views;
    for (const std::string& name : names) views.push_back({name.data(), name.size()});
    runtime = kavor_runtime_create(calibration.get(), views.data(), nullptr, 0);
    std::mt19937_64 rng(12);
    for (std::uint64_t t = 1; t <= kTriggers; ++t) {
      std::vector<KavorOwnedObservation*> cameras;
      for (const std::string& name : names) {
        kavor_test::ObservationBuilder b = kavor_test::capture_frame(name, kPoints);
        b.trigger_id = t;
        b.frame_seq = t;
        b.epoch_id = kEpoch;
        b.exposure_timestamp->domain = kEpoch;
        b.exposure_timestamp->value = 1'000'000'000 + t * 10'000'000;
        const kavor_test::Bytes bytes = b.encode();
        cameras.push_back(kavor_runtime_decode(bytes.data(), bytes.size(), nullptr, 0));
      }
      by_camera.push_back(cameras);
      std::shuffle(cameras.begin(), cameras.end(), rng);
      arrival.push_back(cameras);
    }
  }
  ~Stream() {
    for (auto& cameras : by_camera) {
      for (KavorOwnedObservation* o : cameras) kavor_runtime_observation_destroy(o);
    }
    kavor_runtime_destroy(runtime);
  }
  bool ok() const {
    if (runtime == nullptr) return false;
    for (const auto& cameras : by_camera) {
      for (const KavorOwnedObservation* o : cameras) {
        if (o == nullptr) return false;
      }
    }
    return true;
  }
};

const Stream& stream() {
  static const Stream s;
  return s;
}

// Drives one coordinator through the stream, one trigger at a time; after the last trigger a
// reset lets the triggers start over.
class Driver {
 public:
  explicit Driver(const Stream& s)
      : stream_(s), coordinator_(kavor_coordinator_create(s.runtime, 100'000'000, nullptr, 0)) {
    kavor_coordinator_context(coordinator_, 1, {"live", 4}, 0, {nullptr, 0}, nullptr, 0);
  }
  ~Driver() { kavor_coordinator_destroy(coordinator_); }

  bool ok() const { return coordinator_ != nullptr; }

  // Pushes every camera of the next trigger; false when a push answers anything but 0.
  bool push_trigger() {
    if (next_ == kTriggers) {
      kavor_coordinator_reset(coordinator_);
      next_ = 0;
    }
    for (const KavorOwnedObservation* o : stream_.arrival[next_]) {
      clock_ns_ += 1000;
      if (kavor_coordinator_push(coordinator_, o, clock_ns_, clock_ns_, 0, nullptr, 0) != 0) return false;
    }
    ++next_;
    return true;
  }

  // Pops the released exposure and frees it; false when nothing was ready.
  bool pop() {
    KavorExposure* exposure = kavor_coordinator_pop(coordinator_, nullptr, 0);
    benchmark::DoNotOptimize(exposure);
    kavor_runtime_exposure_destroy(exposure);
    return exposure != nullptr;
  }

 private:
  const Stream& stream_;
  KavorCoordinator* coordinator_;
  std::uint64_t next_ = 0;
  std::uint64_t clock_ns_ = 0;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exposure creation alone, from the 16 observations in camera order, freed again.
void BM_ExposureCreate16x64(benchmark::State& state) {
  const Stream& s = stream();
  if (!s.ok()) return state.SkipWithError("setup failed");
  std::uint64_t t = 0;
  for (auto _ : state) {
    const auto& cameras = s.by_camera[t++ % kTriggers];
    KavorExposure* exposure = kavor_runtime_exposure_create(s.runtime, cameras.data(), cameras.size(), nullptr, 0);
    benchmark::DoNotOptimize(exposure);
    kavor_runtime_exposure_destroy(exposure);
  }
}

// Per exposure: the 16 pushes in arrival order and the pop (with its exposure creation), freed.
void BM_CoordinatorPushPop16x64(benchmark::State& state) {
  Driver driver(stream());
  if (!stream().ok() || !driver.ok()) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (!driver.push_trigger() || !driver.pop()) return state.SkipWithError("push or pop failed");
  }
}

// Per iteration 16 pushes, timed alone; the pops between them are not counted.
void BM_CoordinatorPush16(benchmark::State& state) {
  Driver driver(stream());
  if (!stream().ok() || !driver.ok()) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const bool pushed = driver.push_trigger();
    state.SetIterationTime(seconds_since(start));
    if (!pushed || !driver.pop()) return state.SkipWithError("push or pop failed");
  }
  state.SetItemsProcessed(state.iterations() * kCameras);
}

// Per iteration one pop with its exposure creation, freed, timed alone.
void BM_CoordinatorPop(benchmark::State& state) {
  Driver driver(stream());
  if (!stream().ok() || !driver.ok()) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (!driver.push_trigger()) return state.SkipWithError("push failed");
    const Clock::time_point start = Clock::now();
    const bool popped = driver.pop();
    state.SetIterationTime(seconds_since(start));
    if (!popped) return state.SkipWithError("pop failed");
  }
}

BENCHMARK(BM_ExposureCreate16x64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoordinatorPushPop16x64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoordinatorPush16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoordinatorPop)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
