/*
 * Turns calibrated cameras into the Views a reconstruction uses and provides the shared camera
 * model. prepare hands each camera to prepare_camera on the executor; that function checks the
 * calibration, undistorts every detection that is not excluded, and stores its ray, bearing and
 * linear triangulation rows. undistort inverts distort by damped Newton, using distort_jacobian
 * for the local model. project maps a world point forward through the same distort and, on
 * request, chains distort_jacobian into a 2x3 Jacobian. Failures are thrown, and prepare reports
 * them in camera order.
 */
#include "geometry/camera.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

#include "geometry/errors.h"
#include "geometry/executor.h"

namespace kavor {
namespace {

// One tolerance serves both checks: each entry of R R^T may differ from the identity by at most
// this, and det R from 1 by at most this.
constexpr double kOrthonormalTolerance = 1e-5;
constexpr double kMinDepthM = 1e-6;
constexpr int kMaxUndistortEvaluations = 31;
constexpr int kMaxStepHalvings = 12;
constexpr double kConvergedCostPx2 = 1e-18;
constexpr double kSingularDeterminant = 1e-12;
// A camera is at most 64 undistortions: one a chunk.
constexpr std::uint64_t kCameraGrain = 1;

// Every calibration check throws the same message, so the message does not say which value failed.
[[noreturn]] void refuse_calibration() { throw std::invalid_argument("invalid camera calibration"); }

// Refuses non-finite values, focal lengths that are not positive, rotations that are not
// orthonormal, and reflections: a matrix with det near -1 passes the row test but fails the
// determinant test.
void check_calibration(const KavorCamera& cam) {
  for (double v : cam.rotation) {
    if (!std::isfinite(v)) refuse_calibration();
  }
  for (double v : cam.translation) {
    if (!std::isfinite(v)) refuse_calibration();
  }
  for (double v : {cam.fx, cam.fy, cam.cx, cam.cy, cam.k1, cam.k2, cam.p1, cam.p2, cam.k3}) {
    if (!std::isfinite(v)) refuse_calibration();
  }
  if (!(cam.fx > 0.0) || !(cam.fy > 0.0)) refuse_calibration();
  const double* r = cam.rotation;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Dot product of rows i and j of the row-major rotation.
      const double dot = r[3 * i + 0] * r[3 * j + 0] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
      const double identity = i == j ? 1.0 : 0.0;
      if (!(std::fabs(dot - identity) <= kOrthonormalTolerance)) refuse_calibration();
    }
  }
  const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                     r[2] * (r[3] * r[7] - r[4] * r[6]);
  if (!(std::fabs(det - 1.0) <= kOrthonormalTolerance)) refuse_calibration();
}

View start_view(const KavorCamera& cam, std::uint32_t index) {
  View v;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) v.rotation(r, c) = cam.rotation[3 * r + c];
  }
  v.translation = Eigen::Vector3d(cam.translation[0], cam.translation[1], cam.translation[2]);
  const Eigen::Matrix3d& R = v.rotation;
  const Eigen::Vector3d& t = v.translation;
  for (int c = 0; c < 3; ++c) {
    // center = -R^T t: column c of R dotted with t.
    v.center(c) = -(R(0, c) * t(0) + R(1, c) * t(1) + R(2, c) * t(2));
  }
  v.focal = Eigen::Vector2d(cam.fx, cam.fy);
  v.principal = Eigen::Vector2d(cam.cx, cam.cy);
  v.k1 = cam.k1;
  v.k2 = cam.k2;
  v.p1 = cam.p1;
  v.p2 = cam.p2;
  v.k3 = cam.k3;
  v.camera = index;
  return v;
}

bool all_finite(const ViewDetection& d) {
  return d.ray.allFinite() && d.rows.allFinite();
}

// Pixel-weighted squared residual of distort(p) against the measured normalised point m.
double undistort_cost(const Eigen::Vector2d& p, const Eigen::Vector2d& m, const View& view) {
  const Eigen::Vector2d d = distort(p, view);
  const double rx = view.focal(0) * (d(0) - m(0));
  const double ry = view.focal(1) * (d(1) - m(1));
  return rx * rx + ry * ry;
}

}  // namespace

namespace {

// r^2 and the radial factor rho = 1 + k1 r^2 + k2 r^4 + k3 r^6 of a normalised point.
struct Radial {
  double r2, r4, rho;
};

// rho multiplies the point radially; the tangential p1, p2 terms are added in distort.
Radial radial(double x, double y, const View& view) {
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  return {r2, r4, 1.0 + view.k1 * r2 + view.k2 * r4 + view.k3 * r6};
}

}  // namespace

Eigen::Vector2d distort(const Eigen::Vector2d& point, const View& view) {
  const double x = point(0);
  const double y = point(1);
  const auto [r2, r4, rho] = radial(x, y, view);
  const double xd = rho * x + 2.0 * view.p1 * x * y + view.p2 * (r2 + 2.0 * x * x);
  const double yd = rho * y + view.p1 * (r2 + 2.0 * y * y) + 2.0 * view.p2 * x * y;
  return {xd, yd};
}

Eigen::Matrix2d distort_jacobian(const Eigen::Vector2d& point, const View& view) {
  const double x = point(0);
  const double y = point(1);
  const auto [r2, r4, rho] = radial(x, y, view);
  // Derivative of rho with respect to r2; the chain rule adds the factor 2x or 2y below.
  const double drho = view.k1 + 2.0 * view.k2 * r2 + 3.0 * view.k3 * r4;
  // d xd/dy and d yd/dx expand to the same expression, so the Jacobian is symmetric.
  const double cross = 2.0 * x * y * drho + 2.0 * view.p1 * x + 2.0 * view.p2 * y;
  Eigen::Matrix2d j;
  // Example: the term p2 (r2 + 2x^2) in xd contributes p2 (2x + 4x) = 6 p2 x.
  j(0, 0) = rho + 2.0 * x * x * drho + 2.0 * view.p1 * y + 6.0 * view.p2 * x;
  j(0, 1) = cross;
  j(1, 0) = cross;
  j(1, 1) = rho + 2.0 * y * y * drho + 6.0 * view.p1 * y + 2.0 * view.p2 * x;
  return j;
}

Eigen::Vector2d undistort(const Eigen::Vector2d& pixel, const View& view) {
  // The measured normalised point, which is also the first guess, since distortion is usually
  // small.
  const Eigen::Vector2d m((pixel(0) - view.principal(0)) / view.focal(0),
                          (pixel(1) - view.principal(1)) / view.focal(1));
  Eigen::Vector2d p = m;
  // Damped Newton on distort(p) = m. Stops when the pixel-weighted cost f is at most 1e-18 px^2;
  // refuses a singular local model, more than 31 evaluations, or a step that 12 halvings cannot
  // make decrease f.
  for (int evaluation = 1;; ++evaluation) {
    const Eigen::Matrix2d J = distort_jacobian(p, view);
    // Scales the singularity test to the Jacobian's size, so the determinant must exceed 1e-12
    // s^2. This test also refuses a negative determinant, where the local model flips orientation.
    const double s = std::max({1.0, std::fabs(J(0, 0)), std::fabs(J(0, 1)), std::fabs(J(1, 0)),
                               std::fabs(J(1, 1))});
    const double det = J(0, 0) * J(1, 1) - J(0, 1) * J(1, 0);
    const Eigen::Vector2d d = distort(p, view);
    const double rx = d(0) - m(0);
    const double ry = d(1) - m(1);
    const double fx_rx = view.focal(0) * rx;
    const double fy_ry = view.focal(1) * ry;
    const double f = fx_rx * fx_rx + fy_ry * fy_ry;
    if (!std::isfinite(f) || !std::isfinite(det) || det <= kSingularDeterminant * s * s) {
      throw UndistortionError("undistortion failed: singular or non-invertible local model");
    }
    if (f <= kConvergedCostPx2) return p;
    if (evaluation == kMaxUndistortEvaluations) {
      throw UndistortionError("undistortion failed: iteration limit");
    }
    // Newton step J^{-1} r by Cramer's rule on the 2x2 system.
    Eigen::Vector2d delta((J(1, 1) * rx - J(0, 1) * ry) / det, (J(0, 0) * ry - J(1, 0) * rx) / det);
    const double length = std::sqrt(delta(0) * delta(0) + delta(1) * delta(1));
    // Caps the step at length 1 in normalised units before any halving.
    if (length > 1.0) delta = Eigen::Vector2d(delta(0) / length, delta(1) / length);
    bool stepped = false;
    for (int k = 0; k < kMaxStepHalvings; ++k) {
      // The tried fractions of the step are 1, 1/2, ..., 1/2^11.
      const double scale = std::ldexp(1.0, -k);
      const Eigen::Vector2d candidate(p(0) - scale * delta(0), p(1) - scale * delta(1));
      const double fc = undistort_cost(candidate, m, view);
      if (std::isfinite(fc) && fc < f) {
        p = candidate;
        stepped = true;
        break;
      }
    }
    if (!stepped) throw UndistortionError("undistortion failed: no decreasing Newton step");
  }
}

namespace {

// Checks camera i and builds its View; none when the camera takes no part or has no usable
// detection. Throws the camera's first failure.
std::optional<View> prepare_camera(const KavorInput& input, std::uint32_t i) {
  const KavorCamera& cam = input.cameras[i];
  // Checked before the calibration, so a camera with too many detections reports this error even
  // when its calibration is also invalid.
  if (cam.detection_count > KAVOR_MAX_CAMERA_DETECTIONS) {
    throw std::invalid_argument("point limit exceeded (64)");
  }
  check_calibration(cam);
  // Runs after check_calibration, so an incomplete or overflowed camera is skipped only when its
  // calibration is valid.
  if (cam.complete == 0 || cam.overflow != 0) return std::nullopt;
  View view = start_view(cam, i);
  const Eigen::Matrix3d& R = view.rotation;
  const Eigen::Vector3d& t = view.translation;
  view.detections.reserve(cam.detection_count);
  for (std::uint32_t j = 0; j < cam.detection_count; ++j) {
    const KavorInputDetection& in = cam.detections[j];
    // Bit 0 of excluded drops the detection before it is checked for finiteness.
    if ((in.excluded & 1u) != 0) continue;
    if (!std::isfinite(in.x) || !std::isfinite(in.y)) {
      throw std::invalid_argument("non-finite detection");
    }
    ViewDetection d;
    d.pixel = Eigen::Vector2d(in.x, in.y);
    const Eigen::Vector2d u = undistort(d.pixel, view);
    const double xu = u(0);
    const double yu = u(1);
    // ray = R^T (xu, yu, 1). Because R is orthonormal, its length is at least about 1, so the
    // division below has a nonzero divisor.
    for (int c = 0; c < 3; ++c) d.ray(c) = R(0, c) * xu + R(1, c) * yu + R(2, c) * 1.0;
    const double norm = std::sqrt(d.ray(0) * d.ray(0) + d.ray(1) * d.ray(1) + d.ray(2) * d.ray(2));
    for (int c = 0; c < 3; ++c) d.bearing(c) = d.ray(c) / norm;
    for (int c = 0; c < 3; ++c) {
      // Each row dotted with (X, 1) is zero exactly when the camera-frame point of X projects to
      // (xu, yu).
      d.rows(0, c) = xu * R(2, c) - R(0, c);
      d.rows(1, c) = yu * R(2, c) - R(1, c);
    }
    d.rows(0, 3) = xu * t(2) - t(0);
    d.rows(1, 3) = yu * t(2) - t(1);
    if (!all_finite(d)) throw std::invalid_argument("non-finite undistorted detection");
    d.input_index = j;
    view.detections.push_back(d);
  }
  if (view.detections.empty()) return std::nullopt;
  return view;
}

// One camera's outcome: its View (if any) or its failure.
struct Prepared {
  std::optional<View> view;
  std::exception_ptr failure;
};

}  // namespace

// Each camera writes only its own slot of prepared, so the tasks share nothing except
// lowest_failure.
std::vector<View> prepare(const KavorInput& input, Executor* executor) {
  const std::uint32_t count = input.calibrated_camera_count;
  std::vector<Prepared> prepared(count);
  // The lowest camera known to fail: a camera above it cannot be the one reported, so it is not
  // prepared (on the calling thread alone this stops at the first failure, as one pass would).
  std::atomic<std::uint32_t> lowest_failure{count};
  for_each_index(executor, count, kCameraGrain, [&](std::uint64_t k) {
    const auto i = static_cast<std::uint32_t>(k);
    // A stale read may still let a camera above the lowest failure run. That is harmless, because
    // the collection loop stops at the lowest failure anyway.
    if (i > lowest_failure.load()) return;
    try {
      prepared[i].view = prepare_camera(input, i);
    } catch (...) {
      prepared[i].failure = std::current_exception();
      std::uint32_t seen = lowest_failure.load();
      // Only ever lowers the value. On a lost race, seen is reloaded and the loop retries while i
      // is still lower.
      while (i < seen && !lowest_failure.compare_exchange_weak(seen, i)) {
      }
    }
  });
  // In camera order, on the calling thread: the lowest failing camera's failure, as a pass that
  // prepares the cameras one after another meets it first.
  std::vector<View> views;
  for (Prepared& p : prepared) {
    // Cameras below the lowest failure are never skipped, so the first stored failure met in this
    // loop is the lowest camera's own.
    if (p.failure) std::rethrow_exception(p.failure);
    if (p.view) views.push_back(std::move(*p.view));
  }
  return views;
}

bool project(const Eigen::Vector3d& X, const View& view, Eigen::Vector2d& uv,
             Eigen::Matrix<double, 2, 3>* jacobian) {
  const Eigen::Matrix3d& R = view.rotation;
  const Eigen::Vector3d& t = view.translation;
  double xc[3];
  // Camera-frame point R X + t.
  for (int r = 0; r < 3; ++r) xc[r] = R(r, 0) * X(0) + R(r, 1) * X(1) + R(r, 2) * X(2) + t(r);
  const double z = xc[2];
  if (z <= kMinDepthM) return false;
  const Eigen::Vector2d n(xc[0] / z, xc[1] / z);
  const Eigen::Vector2d d = distort(n, view);
  uv(0) = view.focal(0) * d(0) + view.principal(0);
  uv(1) = view.focal(1) * d(1) + view.principal(1);
  const bool uv_finite = std::isfinite(uv(0)) && std::isfinite(uv(1));
  if (jacobian == nullptr) return uv_finite;
  // J = diag(fx, fy) * D * N * R, multiplied left to right.
  const Eigen::Matrix2d D = distort_jacobian(n, view);
  double a[2][2];
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) a[r][c] = view.focal(r) * D(r, c);
  }
  // Derivative of the normalised point (x/z, y/z) with respect to the camera-frame point.
  const double N[2][3] = {{1.0 / z, 0.0, -n(0) / z}, {0.0, 1.0 / z, -n(1) / z}};
  double b[2][3];
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) b[r][c] = a[r][0] * N[0][c] + a[r][1] * N[1][c];
  }
  Eigen::Matrix<double, 2, 3>& J = *jacobian;
  for (int r = 0; r < 2; ++r) {
    // Chains in R, because the camera-frame point depends on X through R.
    for (int c = 0; c < 3; ++c) J(r, c) = b[r][0] * R(0, c) + b[r][1] * R(1, c) + b[r][2] * R(2, c);
  }
  return uv_finite && J.allFinite();
}


}  // namespace kavor
