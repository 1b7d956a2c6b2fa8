/*
 * Validates tracker options, computes an overflow-safe 3-D distance, resets a tracker and writes
 * constant-velocity predictions of its established tracks; of these, only tracker_reset changes a
 * tracker.
 */
#include "geometry/tracking.h"

#include <algorithm>
#include <cmath>

namespace kavor {
namespace {

constexpr double kMaxGateRadiusM = 1.0;
constexpr double kMaxSpeedMS = 100.0;
constexpr double kMaxAccelerationMS2 = 1000.0;
constexpr double kMaxMissingS = 2.0;
// A track is predicted only once it was born or reacquired and then matched twice in a row.
constexpr std::uint32_t kPredictedHits = 3;

[[noreturn]] void refuse_options() { throw std::invalid_argument("Invalid tracking options"); }

// lo < v <= hi, or lo <= v <= hi when closed_below; written so that a NaN fails.
bool in_range(double v, double lo, double hi, bool closed_below) {
  if (!std::isfinite(v)) return false;
  return (closed_below ? v >= lo : v > lo) && v <= hi;
}

}  // namespace

// Dividing by the largest component difference keeps every squared term at most 1. For example,
// differences of 3, 4 and 0 give scale 4 and terms 0.5625, 1 and 0, so the result is 4 *
// sqrt(1.5625) = 5.
double distance(const double a[3], const double b[3]) {
  const double dx = std::fabs(a[0] - b[0]);
  const double dy = std::fabs(a[1] - b[1]);
  const double dz = std::fabs(a[2] - b[2]);
  const double scale = std::max(dx, std::max(dy, dz));
  if (scale == 0.0) return 0.0;
  const double x = dx / scale;
  const double y = dy / scale;
  const double z = dz / scale;
  return scale * std::sqrt(x * x + y * y + z * z);
}

void check_tracking_options(const KavorTrackingOptions* options) {
  if (options == nullptr || options->abi_version != 1) refuse_options();
  const KavorTrackingOptions& o = *options;
  if (!in_range(o.gate_radius_m, 0.0, kMaxGateRadiusM, false)) refuse_options();
  if (!in_range(o.max_speed_m_s, 0.0, kMaxSpeedMS, false)) refuse_options();
  if (!in_range(o.max_acceleration_m_s2, 0.0, kMaxAccelerationMS2, true)) refuse_options();
  if (!in_range(o.max_missing_s, 0.0, kMaxMissingS, false)) refuse_options();
  // The margin's upper bound is the gate radius, which the earlier check has already proved finite
  // and positive.
  if (!in_range(o.ambiguity_margin_m, 0.0, o.gate_radius_m, true)) refuse_options();
  if (!in_range(o.velocity_smoothing, 0.0, 1.0, false)) refuse_options();
}

void tracker_reset(Tracker& tracker) {
  tracker.tracks.clear();
  tracker.next_id = 1;
  // Minus infinity lets the first update or prediction at any time of 0 or more pass the strictly
  // increasing time check.
  tracker.last_update_s = -std::numeric_limits<double>::infinity();
}

void tracker_predict(const Tracker* tracker, double time_s, double max_age_s, KavorPredictions* out) {
  if (out == nullptr || tracker == nullptr || !std::isfinite(time_s) || time_s < 0.0 ||
      !(time_s > tracker->last_update_s) || !std::isfinite(max_age_s) || !(max_age_s > 0.0) ||
      !(max_age_s <= tracker->options.max_missing_s)) {
    throw std::invalid_argument("Invalid prediction time or age limit");
  }
  std::uint32_t count = 0;
  for (const Track& track : tracker->tracks) {
    const double dt = time_s - track.last_time_s;
    // Only tracks matched in the last update, with at least kPredictedHits consecutive hits and
    // seen within max_age_s, are predicted. For example, a track last seen at 1.0 s with velocity
    // (2, 0, 0) m/s, predicted at 1.5 s, has dt 0.5 and moves 1 m in x.
    if (track.missing == 1 || track.consecutive_hits < kPredictedHits || dt > max_age_s) continue;
    KavorPrediction& p = out->predictions[count++];
    p.track_id = track.id;
    for (int c = 0; c < 3; ++c) p.xyz_m[c] = track.position[c] + track.velocity[c] * dt;
  }
  out->prediction_count = count;
}

}  // namespace kavor
