// The camera model against the rig's independent forward model.

#include "geometry/camera.h"
#include "geometry/executor.h"
#include "geometry/fit.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "support/rig.h"

namespace {

using kavor::View;

// Copies a rig camera into a View: the flat rotation is read row-major, and the camera centre is
// derived rather than copied.
View view_of(const kavor_test::RigCamera& rc) {
  View v;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) v.rotation(r, c) = rc.rotation[3 * r + c];
    v.translation(r) = rc.translation[r];
  }
  // For the pose convention x_cam = R·X + t, x_cam is zero at X = −Rᵀ·t, because the inverse of a
  // rotation is its transpose.
  v.center = -v.rotation.transpose() * v.translation;
  v.focal = {rc.fx, rc.fy};
  v.principal = {rc.cx, rc.cy};
  v.k1 = rc.distortion.k1;
  v.k2 = rc.distortion.k2;
  v.p1 = rc.distortion.p1;
  v.p2 = rc.distortion.p2;
  v.k3 = rc.distortion.k3;
  return v;
}

// Forward model from normalised coordinates to pixels. It applies kavor::distort, then the focal
// lengths and the principal point, so that undistort can be checked against it.
Eigen::Vector2d to_pixel(const Eigen::Vector2d& normalised, const View& v) {
  const Eigen::Vector2d d = kavor::distort(normalised, v);
  return {v.focal(0) * d(0) + v.principal(0), v.focal(1) * d(1) + v.principal(1)};
}

class RoundTrip : public ::testing::TestWithParam<kavor_test::Distortion> {};

// Samples the sensor every 8.5 px. That is 170 columns over 0..1439 and 127 rows over 0..1079, and
// the step lands on both whole and half pixels. After distorting again, every sample must come
// back within 1e-9 px.
TEST_P(RoundTrip, UndistortInvertsDistortOverTheSensor) {
  const View v = view_of(kavor_test::ring_rig(2, GetParam()).cameras[0]);
  double worst = 0;
  for (double y = 0; y <= 1079; y += 8.5) {
    for (double x = 0; x <= 1439; x += 8.5) {
      const Eigen::Vector2d pixel(x, y);
      const Eigen::Vector2d back = to_pixel(kavor::undistort(pixel, v), v);
      worst = std::max(worst, (back - pixel).norm());
    }
  }
  EXPECT_LE(worst, 1e-9);
}

TEST_P(RoundTrip, ProjectionAndRaysAgreeWithTheForwardModel) {
  const kavor_test::Rig rig = kavor_test::ring_rig(5, GetParam());
  // A fixed seed keeps the markers the same on every run. With shuffle off, exposure.truth maps
  // each camera and detection slot back to the marker that produced it.
  std::mt19937_64 rng(7);
  const auto markers = kavor_test::random_markers(30, rng);
  auto exposure = kavor_test::observe(rig, markers, {.shuffle = false});
  const std::vector<View> views = kavor::prepare(*exposure.input);
  ASSERT_EQ(views.size(), rig.cameras.size());
  for (const View& v : views) {
    for (const kavor::ViewDetection& d : v.detections) {
      // truth is indexed by camera and the detection's input_index, so the lookup still holds when
      // prepare drops detections.
      const auto& X = markers[static_cast<std::size_t>(exposure.truth[v.camera][d.input_index])];
      const Eigen::Vector3d world(X[0], X[1], X[2]);
      Eigen::Vector2d uv;
      ASSERT_TRUE(kavor::project(world, v, uv));
      // Projecting the true marker must reproduce the detected pixel. Without noise the agreement
      // is within 1e-9 px.
      EXPECT_LE((uv - d.pixel).norm(), 1e-9);
      // The undistorted ray passes through the marker.
      const Eigen::Vector3d towards = (world - v.center).normalized();
      EXPECT_LE((towards - d.bearing).norm(), 1e-11);
      // And the triangulation rows vanish on it.
      EXPECT_LE(std::abs(d.rows.row(0).dot(world.homogeneous())), 1e-10);
      EXPECT_LE(std::abs(d.rows.row(1).dot(world.homogeneous())), 1e-10);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Distortions, RoundTrip,
                         ::testing::Values(kavor_test::kMildDistortion, kavor_test::kStrongDistortion));

// EXPECT_EQ rather than a tolerance: with all coefficients zero, undistort must give the bitwise
// result of (pixel − principal) / focal.
TEST(CameraModel, ZeroDistortionUndistortsExactly) {
  const View v = view_of(kavor_test::ring_rig(2, kavor_test::kNoDistortion).cameras[0]);
  const Eigen::Vector2d pixel(123.25, 1001.5);
  const Eigen::Vector2d u = kavor::undistort(pixel, v);
  EXPECT_EQ(u(0), (123.25 - v.principal(0)) / v.focal(0));
  EXPECT_EQ(u(1), (1001.5 - v.principal(1)) / v.focal(1));
}

// Uses central differences with h = 1e-6 on each coordinate. The tolerance is 1e-4, scaled by the
// derivative's size once it exceeds 1. Strong distortion makes the Jacobian's distortion terms
// matter.
TEST(CameraModel, ProjectJacobianMatchesFiniteDifferences) {
  const View v = view_of(kavor_test::ring_rig(3, kavor_test::kStrongDistortion).cameras[1]);
  const Eigen::Vector3d X(0.4, -0.3, 1.2);
  Eigen::Vector2d uv;
  Eigen::Matrix<double, 2, 3> J;
  ASSERT_TRUE(kavor::project(X, v, uv, &J));
  for (int c = 0; c < 3; ++c) {
    const double h = 1e-6;
    Eigen::Vector3d a = X, b = X;
    a(c) += h;
    b(c) -= h;
    Eigen::Vector2d ua, ub;
    ASSERT_TRUE(kavor::project(a, v, ua));
    ASSERT_TRUE(kavor::project(b, v, ub));
    const Eigen::Vector2d numeric = (ua - ub) / (2 * h);
    EXPECT_NEAR(J(0, c), numeric(0), 1e-4 * std::max(1.0, std::abs(numeric(0))));
    EXPECT_NEAR(J(1, c), numeric(1), 1e-4 * std::max(1.0, std::abs(numeric(1))));
  }
}

// An identity pose makes camera coordinates equal world coordinates, so z is the depth directly.
// The results show a depth of 1e-6 is refused and 2e-6 accepted. The −7 sentinels show that a
// refused call writes neither uv nor J.
TEST(CameraModel, ProjectRefusesPointsAtOrBehindTheCamera) {
  View v = view_of(kavor_test::ring_rig(2, kavor_test::kNoDistortion).cameras[0]);
  v.rotation.setIdentity();
  v.translation.setZero();
  Eigen::Vector2d uv(-7, -7);
  Eigen::Matrix<double, 2, 3> J;
  J.setConstant(-7);
  EXPECT_FALSE(kavor::project(Eigen::Vector3d(0.1, 0.1, 1e-6), v, uv, &J));
  EXPECT_FALSE(kavor::project(Eigen::Vector3d(0.1, 0.1, -2.0), v, uv, &J));
  EXPECT_EQ(uv, Eigen::Vector2d(-7, -7));
  EXPECT_EQ(J(0, 0), -7);
  EXPECT_TRUE(kavor::project(Eigen::Vector3d(0.1, 0.1, 2e-6), v, uv));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN depth fails every comparison, yet project must still refuse it.
  EXPECT_FALSE(kavor::project(Eigen::Vector3d(0.1, 0.1, nan), v, uv));
}

TEST(RobustStatistics, MedianAndLimit) {
  // An even count gives the mean of the two middle values: sorted {1,2,3,4} gives (2+3)/2 = 2.5.
  EXPECT_EQ(kavor::median({3, 1, 2}), 2);
  EXPECT_EQ(kavor::median({4, 1, 3, 2}), 2.5);
  const double four[] = {100, 0, 50, 7};
  // The median is (7+50)/2 = 28.5 and the spread is large, so the result is capped at the second
  // argument, 3.0.
  EXPECT_EQ(kavor::residual_limit(four, 3.0), 3.0);
  const double equal[] = {0.5, 0.5, 0.5, 0.5, 0.5};
  // Equal values have zero deviation, so the limit is the median, 0.5. A cap of 0.25 lowers it
  // further.
  EXPECT_EQ(kavor::residual_limit(equal, 3.0), 0.5);
  EXPECT_EQ(kavor::residual_limit(equal, 0.25), 0.25);
  const double zeros[] = {0, 0, 0, 0, 0};
  // All zeros give a median and deviation of 0. The result is then the floor of 1e-6 and never
  // zero.
  EXPECT_EQ(kavor::residual_limit(zeros, 3.0), 1e-6);
  // med 2, deviations {1,0,1,2,0} -> mad 1: 2 + 6.6716999999999995
  const double spread[] = {1, 2, 3, 4, 2};
  EXPECT_EQ(kavor::residual_limit(spread, 100.0), 2.0 + 6.6716999999999995);
}

// The returned pointer is valid only while holder keeps the input alive. The input is built from a
// two-camera ring, and the tests below edit both cameras.
KavorInput* one_camera_input(std::unique_ptr<KavorInput>& holder) {
  holder = kavor_test::calibration(kavor_test::ring_rig(2));
  return holder.get();
}

TEST(Prepare, ReadsOnlyUsedDetections) {
  std::unique_ptr<KavorInput> holder;
  KavorInput& in = *one_camera_input(holder);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Camera 0: slot 0 excluded (and never read), slot 1 used.
  in.cameras[0].complete = 1;
  in.cameras[0].detection_count = 2;
  in.cameras[0].detections[0] = {nan, nan, 0x3u, 0};
  in.cameras[0].detections[1] = {700, 500, 0x2u, 0};  // only bit 0 excludes
  // Camera 1 overflowed: its detections are never read.
  in.cameras[1].complete = 1;
  in.cameras[1].overflow = 1;
  in.cameras[1].detection_count = 1;
  in.cameras[1].detections[0] = {nan, nan, 0, 0};
  const std::vector<View> views = kavor::prepare(in);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].camera, 0u);
  ASSERT_EQ(views[0].detections.size(), 1u);
  // input_index keeps the slot number in the camera's input, here 1, not the position among the
  // kept detections.
  EXPECT_EQ(views[0].detections[0].input_index, 1u);
  EXPECT_EQ(views[0].detections[0].pixel, Eigen::Vector2d(700, 500));

  // A camera with no usable detection gives no View at all, rather than an empty one.
  in.cameras[0].detections[1].excluded = 1;  // all excluded: no View
  EXPECT_TRUE(kavor::prepare(in).empty());
}

struct CameraFailures {
  const char* name;
  // Mutates a copy of a valid exposure, planting failures in several cameras at once.
  std::function<void(KavorInput&)> edit;
  const char* message;  // of the lowest failing camera; null: no failure
};

void set_detection(KavorCamera& cam, std::uint32_t slot, double x, double y) {
  cam.detections[slot].x = x;
  cam.detections[slot].y = y;
}

// Several failing cameras at once: whichever camera a pool prepares first, the call reports the
// failure of the lowest failing camera, as preparing them one after another does, and without a
// failure every pool gives the same Views.
TEST(Prepare, LowestFailingCameraOnEveryPool) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In each case the expected message belongs to the lowest-numbered failing camera. Camera 2's
  // perturbed rotation beats camera 6's zero focal length and camera 9's NaN. Camera 4 exceeds the
  // 64-point limit even though it is incomplete. Camera 0's infinity beats camera 1's count.
  const CameraFailures cases[] = {
      {"none", [](KavorInput&) {}, nullptr},
      {"calibration before detections",
       [&](KavorInput& in) {
         in.cameras[6].fx = 0;
         set_detection(in.cameras[9], 1, nan, 3);
         in.cameras[2].rotation[0] += 1e-3;
       },
       "invalid camera calibration"},
      {"detection count of an incomplete camera",
       [&](KavorInput& in) {
         in.cameras[4].complete = 0;
         in.cameras[4].detection_count = 65;
         in.cameras[11].k3 = nan;
       },
       "point limit exceeded (64)"},
      {"non-finite detection before a count",
       [&](KavorInput& in) {
         set_detection(in.cameras[0], 2, std::numeric_limits<double>::infinity(), 3);
         in.cameras[1].detection_count = 70;
       },
       "non-finite detection"},
      {"undistortion before calibration",
       [&](KavorInput& in) {
         KavorCamera& cam = in.cameras[5];
         cam.k1 = -1.0;
         // Places a detection 1.5 focal lengths right of the principal point under k1 = −1. The
         // expected message shows that undistortion cannot invert it, which ranks before camera
         // 7's NaN translation.
         set_detection(cam, 0, cam.cx + 1.5 * cam.fx, cam.cy);
         in.cameras[7].translation[1] = nan;
       },
       "undistortion failed: singular or non-invertible local model"},
      {"last camera only", [&](KavorInput& in) { set_detection(in.cameras[11], 0, nan, nan); },
       "non-finite detection"},
  };
  const kavor_test::Rig rig = kavor_test::ring_rig(12);
  std::mt19937_64 rng(3);
  const auto markers = kavor_test::random_markers(40, rng);
  const kavor_test::Exposure exposure = kavor_test::observe(rig, markers, {.clutter = 0.1});
  auto input = std::make_unique<KavorInput>();
  // Turns the std::invalid_argument thrown by prepare into a message. On failure it returns no
  // Views.
  auto prepared = [&](kavor::Executor* pool, std::string& failure) {
    std::vector<View> views;
    try {
      views = kavor::prepare(*input, pool);
    } catch (const std::invalid_argument& e) {
      failure = e.what();
    }
    return views;
  };
  for (const CameraFailures& c : cases) {
    *input = *exposure.input;
    c.edit(*input);
    std::string reference_failure;
    // A null pool prepares the cameras one after another; this is the reference every pool must
    // match.
    const std::vector<View> reference = prepared(nullptr, reference_failure);
    EXPECT_EQ(reference_failure, c.message != nullptr ? c.message : "") << c.name;
    for (const auto& [workers, threshold] :
         {std::pair{1u, 1u}, std::pair{2u, 1u}, std::pair{8u, 1u}, std::pair{16u, 5u}}) {
      kavor::Executor pool(workers, threshold);
      std::string failure;
      const std::vector<View> views = prepared(&pool, failure);
      EXPECT_EQ(failure, reference_failure) << c.name << ", " << workers << " workers";
      ASSERT_EQ(views.size(), reference.size()) << c.name;
      for (std::size_t v = 0; v < views.size(); ++v) {
        ASSERT_EQ(views[v].camera, reference[v].camera);
        ASSERT_EQ(views[v].detections.size(), reference[v].detections.size());
        for (std::size_t d = 0; d < views[v].detections.size(); ++d) {
          const kavor::ViewDetection& a = views[v].detections[d];
          const kavor::ViewDetection& b = reference[v].detections[d];
          EXPECT_EQ(a.input_index, b.input_index);
          // Compares bytes, not tolerances: the 8 doubles of the 2×4 rows and the 3 of the bearing
          // must be bit-identical whichever thread computed them.
          EXPECT_EQ(std::memcmp(a.rows.data(), b.rows.data(), sizeof(double) * 8), 0);
          EXPECT_EQ(std::memcmp(a.bearing.data(), b.bearing.data(), sizeof(double) * 3), 0);
        }
      }
    }
  }
}

TEST(ErrorsAt, EmptyAndFailingLists) {
  const kavor_test::Rig rig = kavor_test::ring_rig(2);
  auto exposure = kavor_test::observe(rig, {{0.1, 0.2, 1.0}}, {.shuffle = false});
  const std::vector<View> views = kavor::prepare(*exposure.input);
  std::vector<double> errors{1.0};
  // An empty observation list succeeds and clears errors, which held a stale 1.0 beforehand.
  EXPECT_TRUE(kavor::errors_at({0.1, 0.2, 1.0}, {}, views, errors));
  EXPECT_TRUE(errors.empty());
  const kavor::Observation both[] = {{0, 0}, {1, 0}};
  EXPECT_TRUE(kavor::errors_at({0.1, 0.2, 1.0}, both, views, errors));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_LE(errors[0], 1e-9);
  // A point behind camera 1 fails there, keeping the error of camera 0.
  const Eigen::Vector3d behind = views[1].center + (views[1].center - Eigen::Vector3d(0, 0, 1));
  EXPECT_FALSE(kavor::errors_at(behind, both, views, errors));
  // The error list stops at the failing entry and keeps only the error gathered before it.
  EXPECT_EQ(errors.size(), 1u);
}

}  // namespace
