#include "geometry/fit.h"

#include <algorithm>
#include <array>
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
constexpr std::size_t kMaxColumns = 128;
constexpr double kMaxColumnSpanPx = 1e12;
constexpr double kMinDepthM = 1e-6;  // as in project()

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

bool ObservationsLess::operator()(const std::vector<Observation>& a, const std::vector<Observation>& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const Observation& x, const Observation& y) {
                                        return x.view != y.view ? x.view < y.view : x.detection < y.detection;
                                      });
}

PixelIndex::PixelIndex(std::span<const View> views, double gate) {
  for (const View& view : views) {
    Columns c;
    c.first = starts_.size();
    double lowest = view.detections.front().pixel(0);
    double highest = lowest;
    for (const ViewDetection& d : view.detections) {
      lowest = std::min(lowest, d.pixel(0));
      highest = std::max(highest, d.pixel(0));
    }
    // Twice the gate wide, so that a detection within the gate of x is at most one column away
    // from it whatever the rounding; wider when that would make too many columns.
    const double width = std::max(2.0 * gate, (highest - lowest) / static_cast<double>(kMaxColumns));
    c.origin = lowest;
    c.inverse = 1.0 / width;
    // Detections absurdly far apart (or a span that overflows) get no columns, so that no column
    // number is ever computed from a value out of range.
    c.whole = !(highest - lowest < kMaxColumnSpanPx);
    // The same monotone column function as near(), numbered from 1.
    auto column = [&](double x) {
      return c.whole ? std::size_t{0} : static_cast<std::size_t>((x - c.origin) * c.inverse + 1.0);
    };
    const std::size_t last = column(highest);
    c.count = last + 1;
    c.limit = static_cast<double>(last) + 1.0;
    std::vector<std::pair<std::size_t, std::pair<Entry, std::int32_t>>> keyed;
    for (std::size_t d = 0; d < view.detections.size(); ++d) {
      const Eigen::Vector2d& px = view.detections[d].pixel;
      keyed.push_back({column(px(0)), {Entry{px(0), px(1)}, static_cast<std::int32_t>(d)}});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t k = 0;
    for (std::size_t col = 0; col <= c.count; ++col) {
      starts_.push_back(static_cast<std::uint16_t>(entries_.size()));
      for (; k < keyed.size() && keyed[k].first == col; ++k) {
        entries_.push_back(keyed[k].second.first);
        detections_.push_back(keyed[k].second.second);
      }
    }
    const double far = std::numeric_limits<double>::infinity();
    for (std::size_t p = 0; p < kPadding; ++p) {
      entries_.push_back(Entry{far, far});
      detections_.push_back(-1);
    }
    columns_.push_back(c);
    const std::size_t v = view_count_++;
    for (int k = 0; k < 9; ++k) cameras_.r[k][v] = view.rotation(k / 3, k % 3);
    for (int k = 0; k < 3; ++k) cameras_.t[k][v] = view.translation(k);
    cameras_.fx[v] = view.focal(0);
    cameras_.fy[v] = view.focal(1);
    cameras_.cx[v] = view.principal(0);
    cameras_.cy[v] = view.principal(1);
    cameras_.k1[v] = view.k1;
    cameras_.k2[v] = view.k2;
    cameras_.p1[v] = view.p1;
    cameras_.p2[v] = view.p2;
    cameras_.k3[v] = view.k3;
  }
}

// The expressions of project() and distort(), term for term and in their order. Every View is
// computed without a branch (a point behind a camera gives a meaningless pixel that in_front
// discards), so the compiler may run two Views per instruction; each lane rounds as the scalar
// code does.
void PixelIndex::project_all(const Eigen::Vector3d& X, double* u, double* w, bool* in_front) const {
  const Cameras& c = cameras_;
  const double X0 = X(0);
  const double X1 = X(1);
  const double X2 = X(2);
  double depth[KAVOR_MAX_CAMERAS];
  for (std::size_t v = 0; v < view_count_; ++v) {
    const double x0 = c.r[0][v] * X0 + c.r[1][v] * X1 + c.r[2][v] * X2 + c.t[0][v];
    const double x1 = c.r[3][v] * X0 + c.r[4][v] * X1 + c.r[5][v] * X2 + c.t[1][v];
    const double z = c.r[6][v] * X0 + c.r[7][v] * X1 + c.r[8][v] * X2 + c.t[2][v];
    const double x = x0 / z;
    const double y = x1 / z;
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;
    const double rho = 1.0 + c.k1[v] * r2 + c.k2[v] * r4 + c.k3[v] * r6;
    const double xd = rho * x + 2.0 * c.p1[v] * x * y + c.p2[v] * (r2 + 2.0 * x * x);
    const double yd = rho * y + c.p1[v] * (r2 + 2.0 * y * y) + 2.0 * c.p2[v] * x * y;
    u[v] = c.fx[v] * xd + c.cx[v];
    w[v] = c.fy[v] * yd + c.cy[v];
    depth[v] = z;
  }
  for (std::size_t v = 0; v < view_count_; ++v) {
    in_front[v] = !(depth[v] <= kMinDepthM) && std::isfinite(u[v]) && std::isfinite(w[v]);
  }
}

Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, const PixelIndex& index,
                  double gate, Residuals* residuals) {
  Assignment result(views.size());
  if (residuals != nullptr) residuals->clear();
  const double gate2 = gate * gate;
  // All projections first, then all scans: the two phases overlap across Views instead of each
  // View waiting for its own projection.
  double pu[KAVOR_MAX_CAMERAS];
  double pw[KAVOR_MAX_CAMERAS];
  bool in_front[KAVOR_MAX_CAMERAS];
  index.project_all(point, pu, pw, in_front);
  std::array<std::span<const PixelIndex::Entry>, KAVOR_MAX_CAMERAS> windows;
  for (std::size_t v = 0; v < views.size(); ++v) {
    windows[v] = in_front[v] ? index.near(v, pu[v]) : std::span<const PixelIndex::Entry>();
  }
  std::array<int, KAVOR_MAX_CAMERAS> inside;
  std::array<const PixelIndex::Entry*, KAVOR_MAX_CAMERAS> found;
  std::array<double, KAVOR_MAX_CAMERAS> found_d2;
  for (std::size_t v = 0; v < views.size(); ++v) {
    inside[v] = 0;
    found[v] = nullptr;
    found_d2[v] = 0.0;
    if (windows[v].empty()) continue;
    const double u = pu[v];
    const double w = pw[v];
    auto visit = [&](const PixelIndex::Entry& e) {
      const double dx = u - e.x;
      const double dy = w - e.y;
      const double d2 = dx * dx + dy * dy;
      const bool in = d2 <= gate2;
      inside[v] += in ? 1 : 0;
      found[v] = in ? &e : found[v];
      found_d2[v] = in ? d2 : found_d2[v];
    };
    // A window rarely holds more than a few entries: read a fixed number without a data-dependent
    // branch (what lies past the window is outside the gate), then whatever remains.
    const PixelIndex::Entry* e = windows[v].data();
    for (std::size_t k = 0; k < PixelIndex::kPadding; ++k) visit(e[k]);
    for (std::size_t k = PixelIndex::kPadding; k < windows[v].size(); ++k) visit(e[k]);
  }
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (inside[v] != 1) continue;
    result.set(v, index.detection(found[v]));
    if (residuals != nullptr) residuals->push_back(std::sqrt(found_d2[v]));
  }
  return result;
}

Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, double gate,
                  Residuals* residuals) {
  return assign(point, views, PixelIndex(views, gate), gate, residuals);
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
