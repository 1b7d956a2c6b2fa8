#pragma once

// The camera model shared by every stage of a reconstruction: calibration checks, undistortion of
// the detections into rays (once per call, in prepare), and the forward projection.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "kavor_geometry.h"

namespace kavor {

// One used detection of a View.
struct ViewDetection {
  Eigen::Vector2d pixel;               // measured (x, y), pixels
  Eigen::Vector3d ray;                 // R^T (x_u, y_u, 1): world direction, not unit length
  Eigen::Vector3d bearing;             // ray / |ray|
  Eigen::Matrix<double, 2, 4> rows;    // linear triangulation rows x_u P3 - P1, y_u P3 - P2
  std::uint32_t input_index = 0;       // slot index in the camera's detections
};

// A camera that takes part in one reconstruction, with its undistorted detections.
struct View {
  Eigen::Matrix3d rotation;     // world to camera
  Eigen::Vector3d translation;  // metres
  Eigen::Vector3d center;       // -R^T t
  Eigen::Vector2d focal;        // (fx, fy), pixels
  Eigen::Vector2d principal;    // (cx, cy), pixels
  double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0;
  std::vector<ViewDetection> detections;  // ascending slot order; never empty
  std::uint32_t camera = 0;               // index of the KavorCamera
};

// A detection addressed inside the search: View index and position in that View's detections.
struct Observation {
  std::uint32_t view = 0;
  std::uint32_t detection = 0;
  friend bool operator==(const Observation&, const Observation&) = default;
};

class Executor;

// Checks every calibrated camera and builds the Views of those with usable detections, in camera
// order. Throws std::invalid_argument or UndistortionError with the message of the first failure
// in camera order: the failure of the lowest failing camera. The cameras are prepared on the pool,
// one a task (a plain loop in camera order without one), and collected on the calling thread.
std::vector<View> prepare(const KavorInput& input, Executor* executor = nullptr);

// Brown-Conrady distortion of a normalised point.
Eigen::Vector2d distort(const Eigen::Vector2d& point, const View& view);

// Exact Jacobian of distort with respect to the normalised point.
Eigen::Matrix2d distort_jacobian(const Eigen::Vector2d& point, const View& view);

// Undistorts pixel (x, y) to the normalised point (x_u, y_u) by damped Newton; throws
// UndistortionError.
Eigen::Vector2d undistort(const Eigen::Vector2d& pixel, const View& view);

// World point to pixel. Returns false (uv and jacobian untouched) for a point at depth 1e-6 m or
// less; false as well when uv or the requested Jacobian is not finite.
bool project(const Eigen::Vector3d& X, const View& view, Eigen::Vector2d& uv,
             Eigen::Matrix<double, 2, 3>* jacobian = nullptr);

}  // namespace kavor
