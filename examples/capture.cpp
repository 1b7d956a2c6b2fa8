// Example host: drives kavor_geometry the way a capture application does. It synthesises a take
// (a ring of cameras watching a few dozen moving markers), reconstructs every exposure on a worker
// pool and prints a short summary against the known marker positions.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "kavor_geometry.h"
#include "support/rig.h"

namespace {

constexpr int kCameras = 8;
constexpr int kMarkers = 36;
constexpr int kExposures = 300;
constexpr double kRateHz = 120.0;
constexpr double kNoisePx = 0.2;
constexpr double kClutter = 0.03;  // clutter detections per camera, as a fraction of the markers
// A reconstructed marker further than this from its true position fails the job.
constexpr double kMaxErrorM = 5e-3;

using kavor_test::Vec3;

// Markers on a body that walks a circle and turns, each also swaying on its own.
struct Take {
  std::vector<Vec3> offsets;
  std::vector<double> phases;

  explicit Take(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    for (int m = 0; m < kMarkers; ++m) {
      offsets.push_back({0.45 * u(rng), 0.45 * u(rng), 0.8 * u(rng)});
      phases.push_back(phase(rng));
    }
  }

  std::vector<Vec3> at(double t) const {
    const double walk = 0.5 * t;
    const double turn = 0.8 * t;
    const Vec3 centre{0.6 * std::cos(walk), 0.6 * std::sin(walk), 1.0};
    std::vector<Vec3> out;
    for (std::size_t m = 0; m < offsets.size(); ++m) {
      const Vec3& o = offsets[m];
      const double sway = 0.04 * std::sin(3.0 * t + phases[m]);
      out.push_back({centre[0] + std::cos(turn) * o[0] - std::sin(turn) * o[1] + sway,
                     centre[1] + std::sin(turn) * o[0] + std::cos(turn) * o[1],
                     centre[2] + o[2] + sway});
    }
    return out;
  }
};

double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
  setenv("KAVOR_STAGE_TIMINGS", "1", 1);
  std::printf("solver   %s\nguided   %s\nbuild    %s\n", kavor_solver_revision(), kavor_guided_revision(),
              kavor_build_info());
  char error[256];
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const auto workers = static_cast<std::uint32_t>(std::min(4u, hardware));
  KavorExecutor* pool = kavor_executor_create(workers, 1, error, sizeof error);
  if (pool == nullptr) {
    std::fprintf(stderr, "pool: %s\n", error);
    return 1;
  }

  const kavor_test::Rig rig = kavor_test::ring_rig(kCameras);
  std::unique_ptr<KavorInput> calibration = kavor_test::calibration(rig);
  auto output = std::make_unique<KavorOutput>();
  int status = kavor_reconstruct_with_executor(pool, calibration.get(), output.get(), error, sizeof error);
  std::printf("calibration of %u cameras: %s\n", calibration->calibrated_camera_count,
              status == 0 ? "valid" : error);
  if (status != 0) {
    kavor_executor_destroy(pool);
    return 1;
  }

  std::printf("take: %d cameras %dx%d, %d markers, %d exposures at %.0f Hz, %.1f px noise, pool of %u workers\n",
              kCameras, rig.width, rig.height, kMarkers, kExposures, kRateHz, kNoisePx, workers);
  std::mt19937_64 rng(2024);
  const Take take(rng);
  std::vector<double> times_ms, errors_mm, points;
  std::array<double, KAVOR_GEOMETRY_TIMING_COUNT> stages{};
  int expected = 0, recovered = 0, extra = 0, failures = 0;
  for (int k = 0; k < kExposures; ++k) {
    const std::vector<Vec3> markers = take.at(k / kRateHz);
    kavor_test::ObserveOptions options;
    options.noise_px = kNoisePx;
    options.clutter = kClutter;
    options.seed = static_cast<std::uint64_t>(k) + 1;
    const kavor_test::Exposure exposure = kavor_test::observe(rig, markers, options);
    exposure.input->min_views = 3;

    const auto start = std::chrono::steady_clock::now();
    status = kavor_reconstruct_with_executor(pool, exposure.input.get(), output.get(), error, sizeof error);
    const auto end = std::chrono::steady_clock::now();
    if (status != 0) {
      std::fprintf(stderr, "exposure %d: status %d: %s\n", k, status, error);
      ++failures;
      continue;
    }
    std::uint64_t t[KAVOR_GEOMETRY_TIMING_COUNT];
    if (kavor_geometry_last_timings(t, KAVOR_GEOMETRY_TIMING_COUNT) == 0) {
      for (std::size_t s = 0; s < stages.size(); ++s) stages[s] += static_cast<double>(t[s]);
    }
    const kavor_test::Score score = kavor_test::score(exposure, markers, *output, exposure.input->min_views);
    times_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    errors_mm.push_back(score.max_error_m * 1e3);
    points.push_back(output->point_count);
    expected += score.expected;
    recovered += score.recovered;
    extra += score.extra;
    if (k % 60 == 0) {
      std::printf("  exposure %3d: %2u points, %u ambiguous, max error %.2f mm, %.2f ms\n", k, output->point_count,
                  output->ambiguous_candidates, score.max_error_m * 1e3, times_ms.back());
    }
  }
  kavor_executor_destroy(pool);
  if (times_ms.empty()) return 1;

  const double n = static_cast<double>(times_ms.size());
  double mean_points = 0.0, mean_time = 0.0;
  for (std::size_t k = 0; k < times_ms.size(); ++k) {
    mean_points += points[k] / n;
    mean_time += times_ms[k] / n;
  }
  const double worst_mm = *std::max_element(errors_mm.begin(), errors_mm.end());
  std::printf("points per exposure: min %.0f, mean %.1f, max %.0f; recall %.2f %%, %d extra points\n",
              *std::min_element(points.begin(), points.end()), mean_points,
              *std::max_element(points.begin(), points.end()), 100.0 * recovered / std::max(expected, 1), extra);
  std::printf("error against truth: median of exposure maxima %.2f mm, worst %.2f mm\n",
              percentile(errors_mm, 0.5), worst_mm);
  std::printf("time per exposure: median %.2f ms, mean %.2f ms, 99th percentile %.2f ms\n",
              percentile(times_ms, 0.5), mean_time, percentile(times_ms, 0.99));
  std::printf("stage split (mean us): prepare %.0f, seeds %.0f, hypotheses %.0f, fit %.0f, selection %.0f, "
              "output %.0f\n",
              stages[KAVOR_TIMING_PREPARE] / n / 1e3, stages[KAVOR_TIMING_SEEDS] / n / 1e3,
              stages[KAVOR_TIMING_HYPOTHESES] / n / 1e3, stages[KAVOR_TIMING_FIT] / n / 1e3,
              stages[KAVOR_TIMING_SELECTION] / n / 1e3, stages[KAVOR_TIMING_OUTPUT] / n / 1e3);
  const bool ok = failures == 0 && worst_mm <= kMaxErrorM * 1e3;
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
