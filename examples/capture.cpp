// Example host: drives kavor_geometry the way a capture application does. It synthesises a take
// (a ring of cameras watching a few dozen moving markers), follows the reconstructed points with the
// tracker, reconstructs every exposure on a worker pool guided by the tracker's predictions, and
// prints a short summary against the known marker positions with the search modes taken.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// Predictions older than this are not used as priors.
constexpr double kMaxPriorAgeS = 0.05;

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

// Markers move a few millimetres between exposures and lie centimetres apart.
KavorTrackingOptions tracking_options() {
  KavorTrackingOptions o{};
  o.abi_version = kavor_tracking_abi_version();
  o.gate_radius_m = 0.03;
  o.max_speed_m_s = 3.0;
  o.max_acceleration_m_s2 = 50.0;
  o.max_missing_s = 0.1;
  o.ambiguity_margin_m = 0.01;
  o.velocity_smoothing = 0.5;
  return o;
}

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
              status == KAVOR_GEOMETRY_OK ? "valid" : error);
  if (status != KAVOR_GEOMETRY_OK) {
    kavor_executor_destroy(pool);
    return 1;
  }

  const KavorTrackingOptions options = tracking_options();
  KavorTracker* tracker = kavor_tracker_create(&options, error, sizeof error);
  if (tracker == nullptr) {
    std::fprintf(stderr, "tracker: %s\n", error);
    kavor_executor_destroy(pool);
    return 1;
  }
  // The settings of the guided search; the priors are filled per exposure.
  std::unique_ptr<KavorGuidance> guidance = kavor_test::guidance({});
  auto predictions = std::make_unique<KavorPredictions>();
  auto tracking_input = std::make_unique<KavorTrackingInput>();
  auto tracking_output = std::make_unique<KavorTrackingOutput>();
  std::array<int, KAVOR_SEARCH_FULL_CONFLICT + 1> modes{};
  std::uint64_t priors_given = 0, priors_accepted = 0;

  std::printf("take: %d cameras %dx%d, %d markers, %d exposures at %.0f Hz, %.1f px noise, pool of %u workers\n",
              kCameras, rig.width, rig.height, kMarkers, kExposures, kRateHz, kNoisePx, workers);
  std::mt19937_64 rng(2024);
  const Take take(rng);
  std::vector<double> times_ms, errors_mm, points;
  std::array<double, KAVOR_GEOMETRY_TIMING_COUNT> stages{};
  int expected = 0, recovered = 0, extra = 0, failures = 0;
  for (int k = 0; k < kExposures; ++k) {
    const double time_s = k / kRateHz;
    const std::vector<Vec3> markers = take.at(time_s);
    kavor_test::ObserveOptions options;
    options.noise_px = kNoisePx;
    options.clutter = kClutter;
    options.seed = static_cast<std::uint64_t>(k) + 1;
    const kavor_test::Exposure exposure = kavor_test::observe(rig, markers, options);
    exposure.input->min_views = 3;

    // The tracker's predictions for this exposure are its priors; before the first update there
    // is nothing to predict from.
    const auto start = std::chrono::steady_clock::now();
    predictions->prediction_count = 0;
    if (k > 0 && kavor_tracker_predict(tracker, time_s, kMaxPriorAgeS, predictions.get(), error, sizeof error) !=
                     KAVOR_TRACKER_OK) {
      std::fprintf(stderr, "exposure %d: prediction: %s\n", k, error);
      ++failures;
    }
    guidance->prior_count = predictions->prediction_count;
    for (std::uint32_t p = 0; p < predictions->prediction_count; ++p) {
      std::memcpy(guidance->priors[p], predictions->predictions[p].xyz_m, sizeof(guidance->priors[p]));
    }
    KavorSearchStats stats{};
    status = kavor_reconstruct_guided(pool, exposure.input.get(), guidance.get(), output.get(), &stats, error,
                                      sizeof error);
    const auto end = std::chrono::steady_clock::now();
    if (status != KAVOR_GEOMETRY_OK) {
      std::fprintf(stderr, "exposure %d: status %d: %s\n", k, status, error);
      ++failures;
      continue;
    }
    ++modes[stats.mode];
    priors_given += stats.prior_count;
    priors_accepted += stats.accepted_priors;

    tracking_input->abi_version = kavor_tracking_abi_version();
    tracking_input->exposure_time_s = time_s;
    tracking_input->point_count = output->point_count;
    for (std::uint32_t p = 0; p < output->point_count; ++p) {
      std::memcpy(tracking_input->points[p], output->points[p].xyz_m, sizeof(tracking_input->points[p]));
    }
    if (kavor_tracker_update(tracker, tracking_input.get(), tracking_output.get(), error, sizeof error) !=
        KAVOR_TRACKER_OK) {
      std::fprintf(stderr, "exposure %d: tracking: %s\n", k, error);
      ++failures;
    }
    std::uint64_t t[KAVOR_GEOMETRY_TIMING_COUNT];
    if (kavor_geometry_last_timings(t, KAVOR_GEOMETRY_TIMING_COUNT) == KAVOR_GEOMETRY_OK) {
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
      std::printf("  exposure %3d: %2u points, %u ambiguous, %u tracks, mode %u with %u/%u priors, max error "
                  "%.2f mm, %.2f ms\n",
                  k, output->point_count, output->ambiguous_candidates, tracking_output->active_tracks, stats.mode,
                  stats.accepted_priors, stats.prior_count, score.max_error_m * 1e3, times_ms.back());
    }
  }
  kavor_tracker_destroy(tracker);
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
  std::printf("stage split (mean us): prepare %.0f, guidance %.0f, seeds %.0f, hypotheses %.0f, fit %.0f, "
              "selection %.0f, output %.0f\n",
              stages[KAVOR_TIMING_PREPARE] / n / 1e3, stages[KAVOR_TIMING_GUIDANCE] / n / 1e3,
              stages[KAVOR_TIMING_SEEDS] / n / 1e3,
              stages[KAVOR_TIMING_HYPOTHESES] / n / 1e3, stages[KAVOR_TIMING_FIT] / n / 1e3,
              stages[KAVOR_TIMING_SELECTION] / n / 1e3, stages[KAVOR_TIMING_OUTPUT] / n / 1e3);
  std::printf("search modes: full_cold %d, full_periodic %d, full_no_match %d, guided_residual %d, "
              "full_conflict %d; %.1f %% of %llu priors accepted\n",
              modes[KAVOR_SEARCH_FULL_COLD], modes[KAVOR_SEARCH_FULL_PERIODIC], modes[KAVOR_SEARCH_FULL_NO_MATCH],
              modes[KAVOR_SEARCH_GUIDED_RESIDUAL], modes[KAVOR_SEARCH_FULL_CONFLICT],
              100.0 * static_cast<double>(priors_accepted) / static_cast<double>(std::max<std::uint64_t>(priors_given, 1)),
              static_cast<unsigned long long>(priors_given));
  const bool ok = failures == 0 && worst_mm <= kMaxErrorM * 1e3;
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
