#include "geometry/fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/SVD>

namespace kavor {
namespace {

constexpr std::size_t kMinObservationsForCut = 5;
constexpr double kPointAtInfinity = 1e-12;
constexpr int kMaxIterations = 6;
constexpr double kMinStep = 1e-9;
constexpr double kMinResidual = 1e-12;
constexpr double kStepFactors[] = {1.0, 0.5, 0.25, 0.125};

// K of the MAD limit, evaluated in binary64 as the product of the two constants.
constexpr double kMadFactor = 4.5 * 1.4826;
static_assert(kMadFactor == 6.6716999999999995);

// Up to 16 observations: the system matrices stay on the stack.
using LinearSystem = Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::ColMajor, 2 * KAVOR_MAX_CAMERAS, 4>;
// Thin U and V need a dynamic column count.
using StepSystem =
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 2 * KAVOR_MAX_CAMERAS, 3>;
using StepRhs = Eigen::Matrix<double, Eigen::Dynamic, 1, Eigen::ColMajor, 2 * KAVOR_MAX_CAMERAS, 1>;

double dot3(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return a(0) * b(0) + a(1) * b(1) + a(2) * b(2);
}

// Huber loss with scale c: quadratic up to c, linear beyond.
double huber(double e, double c) { return e <= c ? e * e / 2.0 : c * (e - c / 2.0); }

double robust_cost(const std::vector<double>& errors, double c) {
  double sum = 0.0;
  for (double e : errors) sum += huber(e, c);
  return sum;
}

// acos of the smallest |b_i . b_j| over all pairs, in degrees (0..90).
double max_ray_angle_deg(const std::vector<Observation>& observations, std::span<const View> views) {
  double m = 1.0;
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const Eigen::Vector3d& bi = views[observations[i].view].detections[observations[i].detection].bearing;
    for (std::size_t j = i + 1; j < observations.size(); ++j) {
      const Eigen::Vector3d& bj = views[observations[j].view].detections[observations[j].detection].bearing;
      const double v = std::fabs(dot3(bi, bj));
      if (v < m) m = v;
    }
  }
  m = std::clamp(m, -1.0, 1.0);
  return (std::acos(m) * 180.0) / std::numbers::pi;
}

// Right singular vector of the smallest singular value of the stacked triangulation rows,
// dehomogenised; none for a point at infinity.
std::optional<Eigen::Vector3d> triangulate(const std::vector<Observation>& observations,
                                           std::span<const View> views) {
  LinearSystem A(static_cast<Eigen::Index>(2 * observations.size()), 4);
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto& rows = views[observations[i].view].detections[observations[i].detection].rows;
    A.row(static_cast<Eigen::Index>(2 * i)) = rows.row(0);
    A.row(static_cast<Eigen::Index>(2 * i + 1)) = rows.row(1);
  }
  const Eigen::JacobiSVD<LinearSystem> svd(A, Eigen::ComputeFullV);
  const auto h = svd.matrixV().col(3);
  if (std::fabs(h(3)) < kPointAtInfinity) return std::nullopt;
  return Eigen::Vector3d(h(0) / h(3), h(1) / h(3), h(2) / h(3));
}

// Iteratively reweighted Gauss-Newton with Huber weights, at most six taken steps. Each iteration
// solves the weighted system J delta = -r by SVD, stops on |delta| < 1e-9, and takes the first of
// the factors 1, 1/2, 1/4, 1/8 whose robust cost does not exceed the current one; it stops when
// none does. False when a linearisation fails or the system loses rank. `errors` receives the
// residuals at the final X: those of its linearisation or of the step that reached it, which are
// the values errors_at gives there.
bool refine(Eigen::Vector3d& X, const std::vector<Observation>& observations, std::span<const View> views,
            double c, std::vector<double>& errors) {
  const std::size_t n = observations.size();
  const auto rows = static_cast<Eigen::Index>(2 * n);
  errors.resize(n);
  std::vector<double> trial;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    StepSystem system(rows, 3);
    StepRhs rhs(rows);
    for (std::size_t i = 0; i < n; ++i) {
      const View& view = views[observations[i].view];
      Eigen::Vector2d uv;
      Eigen::Matrix<double, 2, 3> J;
      if (!project(X, view, uv, &J)) return false;
      const Eigen::Vector2d& px = view.detections[observations[i].detection].pixel;
      const double rx = uv(0) - px(0);
      const double ry = uv(1) - px(1);
      const double e = std::sqrt(rx * rx + ry * ry);
      errors[i] = e;
      const double q = c / std::max(e, kMinResidual);
      const double w = q >= 1.0 ? 1.0 : std::sqrt(q);
      const auto r0 = static_cast<Eigen::Index>(2 * i);
      for (int k = 0; k < 3; ++k) {
        system(r0, k) = w * J(0, k);
        system(r0 + 1, k) = w * J(1, k);
      }
      rhs(r0) = -(w * rx);
      rhs(r0 + 1) = -(w * ry);
    }
    Eigen::JacobiSVD<StepSystem> svd(system, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Rank counts the singular values at or above max(sigma_1 * t, smallest normal double) with
    // t = max(2n, 3) * epsilon; Eigen's default t is min(2n, 3) * epsilon.
    svd.setThreshold(static_cast<double>(std::max<std::size_t>(2 * n, 3)) *
                     std::numeric_limits<double>::epsilon());
    if (svd.singularValues().size() == 0 || svd.rank() < 3) return false;
    const Eigen::Vector3d delta = svd.solve(rhs);
    if (std::sqrt(delta(0) * delta(0) + delta(1) * delta(1) + delta(2) * delta(2)) < kMinStep) {
      return true;
    }
    const double cost = robust_cost(errors, c);
    bool stepped = false;
    for (double alpha : kStepFactors) {
      const Eigen::Vector3d moved(X(0) + alpha * delta(0), X(1) + alpha * delta(1), X(2) + alpha * delta(2));
      if (!errors_at(moved, observations, views, trial)) continue;
      if (robust_cost(trial, c) <= cost) {
        X = moved;
        errors.swap(trial);
        stepped = true;
        break;
      }
    }
    if (!stepped) return true;
  }
  return true;
}

}  // namespace

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double residual_limit(std::span<const double> residuals, double cap) {
  if (residuals.size() <= 4) return cap;
  const double med = median(std::vector<double>(residuals.begin(), residuals.end()));
  std::vector<double> deviations;
  deviations.reserve(residuals.size());
  for (double r : residuals) deviations.push_back(std::fabs(r - med));
  const double mad = median(std::move(deviations));
  double limit = med + kMadFactor * mad;
  limit = std::max(limit, 1e-6);
  return std::min(limit, cap);
}

bool errors_at(const Eigen::Vector3d& X, std::span<const Observation> observations,
               std::span<const View> views, std::vector<double>& errors) {
  errors.clear();
  for (const Observation& o : observations) {
    Eigen::Vector2d uv;
    const View& view = views[o.view];
    if (!project(X, view, uv, nullptr)) return false;
    const Eigen::Vector2d& px = view.detections[o.detection].pixel;
    const double dx = uv(0) - px(0);
    const double dy = uv(1) - px(1);
    errors.push_back(std::sqrt(dx * dx + dy * dy));
  }
  return true;
}

bool ObservationsLess::operator()(const std::vector<Observation>& a, const std::vector<Observation>& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const Observation& x, const Observation& y) {
                                        return x.view != y.view ? x.view < y.view : x.detection < y.detection;
                                      });
}

std::optional<Candidate> fit(const Assignment& assignment, std::span<const View> views,
                             const KavorInput& input, const Eigen::Vector3d& start) {
  const std::size_t min_views = input.min_views;
  const double cap = input.max_reprojection_px;
  std::vector<Observation> observations;
  for (std::size_t v = 0; v < assignment.size(); ++v) {
    if (assignment[v] >= 0) {
      observations.push_back({static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(assignment[v])});
    }
  }
  std::vector<double> errors;
  // Initial cut of gross outliers against the point the assignment was made from; applied only
  // when enough observations survive it.
  if (observations.size() >= kMinObservationsForCut && errors_at(start, observations, views, errors)) {
    const double limit = residual_limit(errors, cap);
    std::vector<Observation> kept;
    for (std::size_t k = 0; k < observations.size(); ++k) {
      if (errors[k] <= limit) kept.push_back(observations[k]);
    }
    if (kept.size() >= min_views) observations = std::move(kept);
  }
  if (observations.size() < min_views) return std::nullopt;

  const double c = std::max(0.5 * cap, 0.25);
  // Each attempt removes the worst observation on failure, so at most n - min_views + 1 run.
  for (;;) {
    const double angle = max_ray_angle_deg(observations, views);
    if (angle < input.min_ray_angle_deg) return std::nullopt;
    std::optional<Eigen::Vector3d> X = triangulate(observations, views);
    if (!X) return std::nullopt;
    // The linearisation at the start of the refinement projects every observation at X, so it
    // fails exactly when the residuals at X cannot be computed; the refinement also hands back the
    // residuals at the final point.
    if (!refine(*X, observations, views, c, errors)) return std::nullopt;
    std::size_t worst = 0;
    for (std::size_t k = 1; k < errors.size(); ++k) {
      if (errors[k] > errors[worst]) worst = k;
    }
    const double limit = residual_limit(errors, cap);
    if (errors[worst] <= limit) {
      double sum = 0.0;
      for (double e : errors) sum += e * e;
      Candidate candidate;
      candidate.point = *X;
      candidate.observations = std::move(observations);
      candidate.reprojection_rms_px = std::sqrt(sum / static_cast<double>(errors.size()));
      candidate.max_ray_angle_deg = angle;
      return candidate;
    }
    observations.erase(observations.begin() + static_cast<std::ptrdiff_t>(worst));
    if (observations.size() < min_views) return std::nullopt;
  }
}

}  // namespace kavor
