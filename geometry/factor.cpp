#include "geometry/factor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <utility>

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

// Singular values (descending) and right singular vectors of a square N x N matrix, by one-sided
// Jacobi: pairs of columns are rotated until every two are orthogonal; the column norms are then
// the singular values and the accumulated rotations the right singular vectors, which a square
// factor is all the fit needs (no left vectors). A pair is rotated while
// |a_p . a_q| > epsilon |a_p| |a_q|; sweeps stop when none was, at most kMaxSweeps (convergence is
// quadratic, a few sweeps for N <= 4). None for a matrix that is not finite.
template <int N>
struct SmallSvd {
  double sigma[N];
  double v[N][N];  // v[k]: the right singular vector of sigma[k]
};

constexpr int kMaxSweeps = 30;

template <int N>
std::optional<SmallSvd<N>> small_svd(const Eigen::Matrix<double, N, N>& matrix) {
  if (!matrix.allFinite()) return std::nullopt;
  double a[N][N];  // a[c]: column c
  double v[N][N];
  for (int c = 0; c < N; ++c) {
    for (int r = 0; r < N; ++r) {
      a[c][r] = matrix(r, c);
      v[c][r] = r == c ? 1.0 : 0.0;
    }
  }
  constexpr double eps = std::numeric_limits<double>::epsilon();
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < N - 1; ++p) {
      for (int q = p + 1; q < N; ++q) {
        double alpha = 0.0;
        double beta = 0.0;
        double gamma = 0.0;
        for (int r = 0; r < N; ++r) {
          alpha += a[p][r] * a[p][r];
          beta += a[q][r] * a[q][r];
          gamma += a[p][r] * a[q][r];
        }
        if (!(std::fabs(gamma) > eps * std::sqrt(alpha) * std::sqrt(beta))) continue;
        rotated = true;
        // The rotation by t = tan(theta), the smaller root of t^2 + 2 zeta t - 1 = 0, that makes
        // the two columns orthogonal; for a huge zeta, t = 1 / (2 zeta) to full precision.
        const double zeta = (beta - alpha) / (2.0 * gamma);
        const double t = std::fabs(zeta) < 1e150
                             ? std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta))
                             : 0.5 / zeta;
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = c * t;
        for (int r = 0; r < N; ++r) {
          const double ap = a[p][r];
          const double aq = a[q][r];
          a[p][r] = c * ap - s * aq;
          a[q][r] = s * ap + c * aq;
          const double vp = v[p][r];
          const double vq = v[q][r];
          v[p][r] = c * vp - s * vq;
          v[q][r] = s * vp + c * vq;
        }
      }
    }
    if (!rotated) break;
  }
  // Sort by the column norms, descending (a stable insertion sort of at most four).
  SmallSvd<N> out;
  int order[N];
  double norm[N];
  for (int c = 0; c < N; ++c) {
    double sum = 0.0;
    for (int r = 0; r < N; ++r) sum += a[c][r] * a[c][r];
    norm[c] = std::sqrt(sum);
    order[c] = c;
  }
  for (int i = 1; i < N; ++i) {
    for (int j = i; j > 0 && norm[order[j]] > norm[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  }
  for (int k = 0; k < N; ++k) {
    out.sigma[k] = norm[order[k]];
    for (int r = 0; r < N; ++r) out.v[k][r] = v[order[k]][r];
  }
  return out;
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
  const std::optional<SmallSvd<4>> svd = small_svd<4>(upper<4>(system.column));
  if (!svd) return std::nullopt;
  return Eigen::Vector4d(svd->v[3][0], svd->v[3][1], svd->v[3][2], svd->v[3][3]);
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
    const std::optional<SmallSvd<3>> svd = small_svd<3>(r);
    if (!svd) return std::nullopt;
    const Eigen::Vector3d sigma = Eigen::Vector3d(svd->sigma[0], svd->sigma[1], svd->sigma[2]) * undo;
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
