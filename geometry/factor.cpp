#include "geometry/factor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/SVD>

namespace kavor {
namespace {

constexpr int kMaxRows = TallSystem<4>::kMaxRows;

// Scales the system by the power of two that brings its largest magnitude into [0.5, 1) when that
// magnitude lies outside [2^-200, 2^200], so that no square in the reduction overflows or
// underflows whatever the calibration; a power of two changes no singular vector and no solution,
// and inside that range the squares are safe as they are. Returns the factor that undoes it (1 for
// an unscaled, all-zero or non-finite system, which is left as it is).
double normalise(double (&a)[4][kMaxRows], int m) {
  double largest = 0.0;
  for (const auto& column : a) {
    for (int i = 0; i < m; ++i) largest = std::max(largest, std::fabs(column[i]));
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
  int exponent = 0;
  std::frexp(largest, &exponent);
  if (exponent >= -200 && exponent <= 200) return 1.0;
  const double down = std::ldexp(1.0, -exponent);
  for (auto& column : a) {
    for (int i = 0; i < m; ++i) column[i] *= down;
  }
  return std::ldexp(1.0, exponent);
}

// Householder reduction of the first `pivots` columns: for k < pivots the reflection
// H = I - tau v v^T with v = (1, x_{k+1} / (alpha - beta), ...) maps column k below row k - 1 onto
// beta e_k, |beta| = |x|, and is applied to every later column. On return rows 0 .. pivots - 1 of
// each column hold R (upper triangle) and, in the columns after the pivots, Q^T times that column.
// Entries below the diagonal of a pivot column are left holding v and must not be read as R.
void reduce(double (&a)[4][kMaxRows], int m, int pivots) {
  for (int k = 0; k < pivots; ++k) {
    double* x = a[k];
    double tail = 0.0;
    for (int i = k + 1; i < m; ++i) tail += x[i] * x[i];
    // Already zero below the diagonal: the reflection is the identity.
    if (tail == 0.0) continue;
    const double alpha = x[k];
    const double norm = std::sqrt(alpha * alpha + tail);
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    const double scale = 1.0 / (alpha - beta);
    for (int i = k + 1; i < m; ++i) x[i] *= scale;
    x[k] = beta;
    for (int j = k + 1; j < 4; ++j) {
      double* y = a[j];
      double s = y[k];
      for (int i = k + 1; i < m; ++i) s += x[i] * y[i];
      s *= tau;
      y[k] -= s;
      for (int i = k + 1; i < m; ++i) y[i] -= s * x[i];
    }
  }
}

// The upper triangle of the first N pivot columns as a fixed-size matrix.
template <int N>
Eigen::Matrix<double, N, N> upper(const double (&a)[4][kMaxRows]) {
  Eigen::Matrix<double, N, N> r = Eigen::Matrix<double, N, N>::Zero();
  for (int c = 0; c < N; ++c) {
    for (int i = 0; i <= c; ++i) r(i, c) = a[c][i];
  }
  return r;
}

// True when bounds alone show that the singular values of the triangular R (times undo) pass the
// rank rule sigma_3 >= max(sigma_1 * t, smallest normal double), with a margin of a thousand that
// covers the rounding of the bounds and of any decomposition: sigma_1 <= |R|_F and
// sigma_3 >= 1 / |R^-1|_F. False says nothing; the singular values then decide.
bool clearly_full_rank(const Eigen::Matrix3d& r, double t, double undo) {
  constexpr double kMargin = 1e3;
  if (r(0, 0) == 0.0 || r(1, 1) == 0.0 || r(2, 2) == 0.0) return false;
  // R^-1, upper triangular, column by column.
  const double i00 = 1.0 / r(0, 0);
  const double i11 = 1.0 / r(1, 1);
  const double i22 = 1.0 / r(2, 2);
  const double i01 = -r(0, 1) * i11 * i00;
  const double i12 = -r(1, 2) * i22 * i11;
  const double i02 = -(r(0, 1) * i12 + r(0, 2) * i22) * i00;
  double norm2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) norm2 += r(i, j) * r(i, j);
  }
  const double inverse2 = i00 * i00 + i11 * i11 + i22 * i22 + i01 * i01 + i12 * i12 + i02 * i02;
  const double upper_sigma1 = std::sqrt(norm2);
  const double lower_sigma3 = 1.0 / std::sqrt(inverse2);
  return std::isfinite(upper_sigma1) && lower_sigma3 >= kMargin * t * upper_sigma1 &&
         lower_sigma3 * undo >= kMargin * std::numeric_limits<double>::min();
}

}  // namespace

std::optional<Eigen::Vector4d> null_vector(TallSystem<4>& system) {
  const int m = system.rows;
  normalise(system.column, m);
  reduce(system.column, m, 4);
  // A = Q R: R has the singular values and right singular vectors of A.
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(upper<4>(system.column), Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  return Eigen::Vector4d(svd.matrixV().col(3));
}

std::optional<Eigen::Vector3d> least_squares_step(TallSystem<4>& system) {
  const int m = system.rows;
  const double undo = normalise(system.column, m);
  // [J | b] = Q [R | c; 0 | d]: J has the singular values of R (times undo), and the least-squares
  // solution solves R delta = c.
  reduce(system.column, m, 3);
  const Eigen::Matrix3d r = upper<3>(system.column);
  const double t = static_cast<double>(std::max(m, 3)) * std::numeric_limits<double>::epsilon();
  if (!clearly_full_rank(r, t, undo)) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(r);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const Eigen::Vector3d sigma = svd.singularValues() * undo;
    const double floor = std::max(sigma(0) * t, std::numeric_limits<double>::min());
    // Descending order: full rank exactly when the smallest one reaches the floor. A NaN fails too.
    if (!(sigma(2) >= floor)) return std::nullopt;
  }
  // Full rank makes every diagonal entry of the triangular R non-zero (|r_ii| >= sigma_3 > 0).
  const double* c = system.column[3];
  Eigen::Vector3d delta;
  delta(2) = c[2] / r(2, 2);
  delta(1) = (c[1] - r(1, 2) * delta(2)) / r(1, 1);
  delta(0) = (c[0] - r(0, 1) * delta(1) - r(0, 2) * delta(2)) / r(0, 0);
  return delta;
}

}  // namespace kavor
