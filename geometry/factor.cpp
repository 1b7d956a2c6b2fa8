#include "geometry/factor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/SVD>

namespace kavor {
namespace {

constexpr int kMaxRows = TallSystem<4>::kMaxRows;

// Scales the system by the power of two that brings its largest magnitude into [0.5, 1), so that
// no square in the reduction overflows or underflows whatever the calibration; a power of two
// changes no singular vector and no solution. Returns the factor that undoes it (1 for an all-zero
// or non-finite system, which is left as it is).
double normalise(double (&a)[4][kMaxRows], int m) {
  double largest = 0.0;
  for (const auto& column : a) {
    for (int i = 0; i < m; ++i) largest = std::max(largest, std::fabs(column[i]));
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
  int exponent = 0;
  std::frexp(largest, &exponent);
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

}  // namespace

std::optional<Eigen::Vector4d> null_vector(const TallSystem<4>& system) {
  double a[4][kMaxRows];
  const int m = system.rows;
  for (int c = 0; c < 4; ++c) std::copy(system.column[c], system.column[c] + m, a[c]);
  normalise(a, m);
  reduce(a, m, 4);
  // A = Q R: R has the singular values and right singular vectors of A.
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(upper<4>(a), Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;
  return Eigen::Vector4d(svd.matrixV().col(3));
}

std::optional<Eigen::Vector3d> least_squares_step(const TallSystem<4>& system) {
  double a[4][kMaxRows];
  const int m = system.rows;
  for (int c = 0; c < 4; ++c) std::copy(system.column[c], system.column[c] + m, a[c]);
  const double undo = normalise(a, m);
  // [J | b] = Q [R | c; 0 | d]: J has the singular values of R (times undo), and the least-squares
  // solution solves R delta = c.
  reduce(a, m, 3);
  const Eigen::Matrix3d r = upper<3>(a);
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(r);
  if (svd.info() != Eigen::Success) return std::nullopt;
  const Eigen::Vector3d sigma = svd.singularValues() * undo;
  const double t = static_cast<double>(std::max(m, 3)) * std::numeric_limits<double>::epsilon();
  const double floor = std::max(sigma(0) * t, std::numeric_limits<double>::min());
  // Descending order: full rank exactly when the smallest one reaches the floor. A NaN fails too.
  if (!(sigma(2) >= floor)) return std::nullopt;
  // Full rank makes every diagonal entry of the triangular R non-zero (|r_ii| >= sigma_3 > 0).
  const double* c = a[3];
  Eigen::Vector3d delta;
  delta(2) = c[2] / r(2, 2);
  delta(1) = (c[1] - r(1, 2) * delta(2)) / r(1, 1);
  delta(0) = (c[0] - r(0, 1) * delta(1) - r(0, 2) * delta(2)) / r(0, 0);
  return delta;
}

}  // namespace kavor
