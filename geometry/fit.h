#pragma once

// The robust fit of a point to the detections an assignment gathered, and the residual statistics
// that decide which of them it keeps.

#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "geometry/assign.h"
#include "geometry/camera.h"
#include "kavor_geometry.h"

namespace kavor {

// A refined point with the detections that support it.
struct Candidate {
  Eigen::Vector3d point;                  // world coordinates, metres
  std::vector<Observation> observations;  // at most one per View, ascending View
  double reprojection_rms_px = 0.0;
  double max_ray_angle_deg = 0.0;  // largest angle between two observation rays, 0..90 degrees
};

// Orders observation lists pair by pair (View first, then detection); a proper prefix sorts first.
struct ObservationsLess {
  bool operator()(const std::vector<Observation>& a, const std::vector<Observation>& b) const;
};

// Median of a non-empty list (mean of the two middle values for an even count).
double median(std::vector<double> values);

// median() of at most KAVOR_MAX_CAMERAS values (a seed's or a fit's residuals), to the same bits,
// without sorting a copy.
double median_of_few(std::span<const double> values);

// Robust outlier limit med + K * mad, clamped to [1e-6, cap]; cap itself for four or fewer.
double residual_limit(std::span<const double> residuals, double cap);

// Pixel distances between the projections of X and the observed detections, in order. Returns
// false at the first projection that fails (errors then holds those before it).
bool errors_at(const Eigen::Vector3d& X, std::span<const Observation> observations,
               std::span<const View> views, std::vector<double>& errors);

// Cuts gross outliers against `start`, triangulates linearly, refines by robust Gauss-Newton and
// drops the worst observation until every residual passes the robust limit. None on any numerical
// dead end or when fewer than input.min_views observations remain.
std::optional<Candidate> fit(const Assignment& assignment, std::span<const View> views,
                             const KavorInput& input, const Eigen::Vector3d& start);

}  // namespace kavor
