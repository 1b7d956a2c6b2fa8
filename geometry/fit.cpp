#include "geometry/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <utility>

#include "geometry/factor.h"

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

// A fit's working lists, at most one entry per View: filling them allocates nothing.
using Observations = InlineList<Observation, KAVOR_MAX_CAMERAS>;
using Errors = InlineList<double, KAVOR_MAX_CAMERAS>;

// errors_at into any list with clear() and push_back(): the fit's own lists live on the stack.
template <class List>
bool errors_into(const Eigen::Vector3d& X, std::span<const Observation> observations, std::span<const View> views,
                 List& errors) {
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

double dot3(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return a(0) * b(0) + a(1) * b(1) + a(2) * b(2);
}

// Huber loss with scale c: quadratic up to c, linear beyond.
double huber(double e, double c) { return e <= c ? e * e / 2.0 : c * (e - c / 2.0); }

double robust_cost(const Errors& errors, double c) {
  double sum = 0.0;
  for (double e : errors) sum += huber(e, c);
  return sum;
}

// acos of the smallest |b_i . b_j| over all pairs, in degrees (0..90).
double max_ray_angle_deg(std::span<const Observation> observations, std::span<const View> views) {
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
std::optional<Eigen::Vector3d> triangulate(std::span<const Observation> observations, std::span<const View> views) {
  TallSystem<4> a;
  a.rows = static_cast<int>(2 * observations.size());
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto& rows = views[observations[i].view].detections[observations[i].detection].rows;
    for (int c = 0; c < 4; ++c) {
      a.column[c][2 * i] = rows(0, c);
      a.column[c][2 * i + 1] = rows(1, c);
    }
  }
  const std::optional<Eigen::Vector4d> h = null_vector(a);
  if (!h || std::fabs((*h)(3)) < kPointAtInfinity) return std::nullopt;
  return Eigen::Vector3d((*h)(0) / (*h)(3), (*h)(1) / (*h)(3), (*h)(2) / (*h)(3));
}

// Iteratively reweighted Gauss-Newton with Huber weights, at most six taken steps. Each iteration
// solves the weighted system J delta = -r in the least-squares sense (least_squares_step), stops
// on |delta| < 1e-9, and takes the first of the factors 1, 1/2, 1/4, 1/8 whose robust cost does
// not exceed the current one; it stops when none does. False when a linearisation fails or the
// system loses rank. `errors` receives the residuals at the final X: those of its linearisation or
// of the step that reached it, which are the values errors_at gives there.
bool refine(Eigen::Vector3d& X, std::span<const Observation> observations, std::span<const View> views, double c,
            Errors& errors) {
  const std::size_t n = observations.size();
  Errors trial;
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    TallSystem<4> system;
    system.rows = static_cast<int>(2 * n);
    errors.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const View& view = views[observations[i].view];
      Eigen::Vector2d uv;
      Eigen::Matrix<double, 2, 3> J;
      if (!project(X, view, uv, &J)) return false;
      const Eigen::Vector2d& px = view.detections[observations[i].detection].pixel;
      const double rx = uv(0) - px(0);
      const double ry = uv(1) - px(1);
      const double e = std::sqrt(rx * rx + ry * ry);
      errors.push_back(e);
      const double q = c / std::max(e, kMinResidual);
      const double w = q >= 1.0 ? 1.0 : std::sqrt(q);
      for (int k = 0; k < 3; ++k) {
        system.column[k][2 * i] = w * J(0, k);
        system.column[k][2 * i + 1] = w * J(1, k);
      }
      system.column[3][2 * i] = -(w * rx);
      system.column[3][2 * i + 1] = -(w * ry);
    }
    const std::optional<Eigen::Vector3d> step = least_squares_step(system);
    if (!step) return false;
    const Eigen::Vector3d& delta = *step;
    if (std::sqrt(delta(0) * delta(0) + delta(1) * delta(1) + delta(2) * delta(2)) < kMinStep) {
      return true;
    }
    const double cost = robust_cost(errors, c);
    bool stepped = false;
    for (double alpha : kStepFactors) {
      const Eigen::Vector3d moved(X(0) + alpha * delta(0), X(1) + alpha * delta(1), X(2) + alpha * delta(2));
      if (!errors_into(moved, observations, views, trial)) continue;
      if (robust_cost(trial, c) <= cost) {
        X = moved;
        errors = trial;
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

// Batcher's odd-even merge sort of 16 values: the comparators, each putting the smaller value first.
constexpr std::pair<std::uint8_t, std::uint8_t> kSortNetwork[] = {
    {0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}, {4, 5}, {6, 7}, {4, 6}, {5, 7}, {5, 6}, {0, 4}, {2, 6}, {2, 4},
    {1, 5}, {3, 7}, {3, 5}, {1, 2}, {3, 4}, {5, 6}, {8, 9}, {10, 11}, {8, 10}, {9, 11}, {9, 10}, {12, 13},
    {14, 15}, {12, 14}, {13, 15}, {13, 14}, {8, 12}, {10, 14}, {10, 12}, {9, 13}, {11, 15}, {11, 13},
    {9, 10}, {11, 12}, {13, 14}, {0, 8}, {4, 12}, {4, 8}, {2, 10}, {6, 14}, {6, 10}, {2, 4}, {6, 8},
    {10, 12}, {1, 9}, {5, 13}, {5, 9}, {3, 11}, {7, 15}, {7, 11}, {3, 5}, {7, 9}, {11, 13}, {1, 2}, {3, 4},
    {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}
};

namespace {

// One comparator of the network: the smaller value first. Minimum and maximum round nothing.
template <std::size_t I>
void compare_exchange(double (&a)[KAVOR_MAX_CAMERAS]) {
  constexpr std::size_t i = kSortNetwork[I].first;
  constexpr std::size_t j = kSortNetwork[I].second;
  const double lo = std::min(a[i], a[j]);
  const double hi = std::max(a[i], a[j]);
  a[i] = lo;
  a[j] = hi;
}

// The whole network with its indices fixed at compile time, so the values stay in registers.
template <std::size_t... I>
void sort_network(double (&a)[KAVOR_MAX_CAMERAS], std::index_sequence<I...>) {
  (compare_exchange<I>(a), ...);
}

}  // namespace

double median_of_few(std::span<const double> values) {
  // Sorts a copy padded with +inf by a network of minima and maxima: no branch and no rounding, so
  // the middle values are exactly those of a sort (residuals are never -0 or NaN).
  double a[KAVOR_MAX_CAMERAS];
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < KAVOR_MAX_CAMERAS; ++i) {
    a[i] = i < n ? values[i] : std::numeric_limits<double>::infinity();
  }
  sort_network(a, std::make_index_sequence<std::size(kSortNetwork)>());
  return n % 2 == 1 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) * 0.5;
}

double residual_limit(std::span<const double> residuals, double cap) {
  const std::size_t n = residuals.size();
  if (n <= 4) return cap;
  double med = 0.0;
  double mad = 0.0;
  if (n <= KAVOR_MAX_CAMERAS) {
    med = median_of_few(residuals);
    double deviations[KAVOR_MAX_CAMERAS];
    for (std::size_t k = 0; k < n; ++k) deviations[k] = std::fabs(residuals[k] - med);
    mad = median_of_few(std::span<const double>(deviations, n));
  } else {
    med = median(std::vector<double>(residuals.begin(), residuals.end()));
    std::vector<double> deviations;
    deviations.reserve(n);
    for (double r : residuals) deviations.push_back(std::fabs(r - med));
    mad = median(std::move(deviations));
  }
  double limit = med + kMadFactor * mad;
  limit = std::max(limit, 1e-6);
  return std::min(limit, cap);
}

bool errors_at(const Eigen::Vector3d& X, std::span<const Observation> observations,
               std::span<const View> views, std::vector<double>& errors) {
  return errors_into(X, observations, views, errors);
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
  Observations observations;
  for (std::size_t v = 0; v < assignment.size(); ++v) {
    if (assignment[v] >= 0) {
      observations.push_back({static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(assignment[v])});
    }
  }
  Errors errors;
  // Initial cut of gross outliers against the point the assignment was made from; applied only
  // when enough observations survive it.
  if (observations.size() >= kMinObservationsForCut && errors_into(start, observations, views, errors)) {
    const double limit = residual_limit(errors, cap);
    Observations kept;
    for (std::size_t k = 0; k < observations.size(); ++k) {
      if (errors[k] <= limit) kept.push_back(observations[k]);
    }
    if (kept.size() >= min_views) observations = kept;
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
      candidate.observations.assign(observations.begin(), observations.end());
      candidate.reprojection_rms_px = std::sqrt(sum / static_cast<double>(errors.size()));
      candidate.max_ray_angle_deg = angle;
      return candidate;
    }
    observations.erase(worst);
    if (observations.size() < min_views) return std::nullopt;
  }
}

}  // namespace kavor
