/*
 * Validates the reconstruction header and the guidance record, throwing std::invalid_argument at
 * the first field outside its range. The checks are independent, except that the guidance radius
 * is bounded below by the input's max_reprojection_px.
 */
#include "geometry/settings.h"

#include <cmath>
#include <stdexcept>

namespace kavor {
namespace {

constexpr std::uint32_t kMaxSeeds = 16384;
constexpr std::uint32_t kMaxHypotheses = 1024;
constexpr double kMaxReprojectionPx = 100.0;
constexpr double kMinRayAngleDeg = 1.0;
constexpr double kMaxRayAngleDeg = 90.0;
constexpr std::uint32_t kMinPriorViews = 4;
constexpr double kMaxPriorRadiusPx = 100.0;
constexpr double kMaxPriorCoordinate = 1e6;

[[noreturn]] void refuse_settings() { throw std::invalid_argument("invalid reconstruction settings"); }
[[noreturn]] void refuse_guidance() { throw std::invalid_argument("invalid guidance settings"); }

}  // namespace

void check_settings(const KavorInput& in) {
  if (in.abi_version != 1) refuse_settings();
  // At least two calibrated cameras are required. min_views then lies between 2 and that count, so
  // a two-camera setup must have min_views exactly 2.
  if (in.calibrated_camera_count < 2 || in.calibrated_camera_count > KAVOR_MAX_CAMERAS) refuse_settings();
  if (in.min_views > in.calibrated_camera_count || in.min_views < 2) refuse_settings();
  if (in.max_seeds < 1 || in.max_seeds > kMaxSeeds) refuse_settings();
  if (in.max_hypotheses < 1 || in.max_hypotheses > kMaxHypotheses) refuse_settings();
  // Written so that a NaN fails every comparison.
  if (!std::isfinite(in.max_reprojection_px) || !(in.max_reprojection_px > 0.0) ||
      !(in.max_reprojection_px <= kMaxReprojectionPx)) {
    refuse_settings();
  }
  // A half-open range: 1 degree is accepted, 90 is not.
  if (!std::isfinite(in.min_ray_angle_deg) || !(in.min_ray_angle_deg >= kMinRayAngleDeg) ||
      !(in.min_ray_angle_deg < kMaxRayAngleDeg)) {
    refuse_settings();
  }
}

void check_guidance(const KavorInput& in, const KavorGuidance& g) {
  if (g.abi_version != 1) refuse_guidance();
  if (g.prior_count > KAVOR_MAX_PRIORS) refuse_guidance();
  // force_full is a flag and takes only 0 or 1.
  if (g.force_full > 1) refuse_guidance();
  if (g.prior_min_views < kMinPriorViews || g.prior_min_views > KAVOR_MAX_CAMERAS) refuse_guidance();
  // The prior radius may not be below the reprojection limit: with max_reprojection_px 2.0, a
  // radius of 1.5 is refused and 2.0 is accepted.
  if (!std::isfinite(g.prior_radius_px) || !(g.prior_radius_px >= in.max_reprojection_px) ||
      !(g.prior_radius_px <= kMaxPriorRadiusPx)) {
    refuse_guidance();
  }
  if (!std::isfinite(g.prior_rms_ratio) || !(g.prior_rms_ratio > 0.0) || !(g.prior_rms_ratio <= 1.0)) {
    refuse_guidance();
  }
  // Checked also when force_full is set: a bad prediction is a caller fault either way.
  for (std::uint32_t k = 0; k < g.prior_count; ++k) {
    for (double c : g.priors[k]) {
      // Each coordinate must be finite, with absolute value at most 1e6; priors past prior_count
      // are not read.
      if (!std::isfinite(c) || !(std::fabs(c) <= kMaxPriorCoordinate)) {
        throw std::invalid_argument("invalid prior coordinates");
      }
    }
  }
}

}  // namespace kavor
