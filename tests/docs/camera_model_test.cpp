// docs/camera-model.md against the camera model: the worked example is what the model computes
// for the camera and point it gives, value by value, and each message of its table is what a
// reconstruction answers, with the status it gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/camera.h"
#include "kavor_geometry.h"
#include "support/doc_blocks.h"
#include "support/rig.h"

namespace kavor_test {
namespace {

constexpr const char* kDoc = "camera-model.md";

// The shortest decimal text without an exponent that reads back as the same binary64 value.
std::string number(double value) {
  char text[400];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, end.ptr);
}

std::string line(const std::string& label, const std::vector<double>& values) {
  std::string out = label;
  out.resize(17, ' ');
  for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : " ") + number(values[i]);
  return out + "\n";
}

// The worked example's camera: turned about its y axis, with the mild distortion of a real lens.
KavorCamera example_camera() {
  KavorCamera cam{};
  const double rotation[9] = {0.8, 0, -0.6, 0, 1, 0, 0.6, 0, 0.8};
  std::copy(rotation, rotation + 9, cam.rotation);
  cam.translation[0] = 0.1;
  cam.translation[1] = -0.2;
  cam.translation[2] = 3;
  cam.fx = 1100;
  cam.fy = 1050;
  cam.cx = 719.5;
  cam.cy = 539.5;
  cam.k1 = -0.08;
  cam.k2 = 0.02;
  cam.p1 = 0.0005;
  cam.p2 = -0.0003;
  cam.k3 = -0.002;
  return cam;
}

// The View the reconstruction builds from the camera: it reads the record as a reconstruction
// does (row-major rotation and all). A View needs one usable detection; its place does not matter.
kavor::View view_of(const KavorCamera& cam) {
  auto input = std::make_unique<KavorInput>();
  input->abi_version = 1;
  input->calibrated_camera_count = 2;
  input->cameras[0] = cam;
  input->cameras[1] = cam;
  input->cameras[0].complete = 1;
  input->cameras[0].detection_count = 1;
  input->cameras[0].detections[0].x = cam.cx;
  input->cameras[0].detections[0].y = cam.cy;
  std::vector<kavor::View> views = kavor::prepare(*input);
  EXPECT_EQ(views.size(), 1u);
  return views.at(0);
}

TEST(CameraModelDoc, WorkedExampleIsWhatTheModelComputes) {
  const KavorCamera cam = example_camera();
  const kavor::View view = view_of(cam);
  const Eigen::Vector3d X(1.5, -0.9, 0.5);

  // Camera and normalised coordinates and the radial factor, written out as the page does.
  const double* R = cam.rotation;
  double xc[3];
  for (int r = 0; r < 3; ++r) xc[r] = R[3 * r] * X(0) + R[3 * r + 1] * X(1) + R[3 * r + 2] * X(2) + cam.translation[r];
  const double x = xc[0] / xc[2];
  const double y = xc[1] / xc[2];
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  const double rho = 1 + cam.k1 * r2 + cam.k2 * r4 + cam.k3 * r6;
  // The model's own results.
  const Eigen::Vector2d distorted = kavor::distort(Eigen::Vector2d(x, y), view);
  Eigen::Vector2d pixel;
  ASSERT_TRUE(kavor::project(X, view, pixel));
  const Eigen::Vector2d undistorted = kavor::undistort(pixel, view);
  EXPECT_NEAR(undistorted(0), x, 1e-12);
  EXPECT_NEAR(undistorted(1), y, 1e-12);

  const std::string rotation = number(R[0]) + " " + number(R[1]) + " " + number(R[2]) + " / " + number(R[3]) +
                               " " + number(R[4]) + " " + number(R[5]) + " / " + number(R[6]) + " " +
                               number(R[7]) + " " + number(R[8]) + "\n";
  const std::string expected =
      std::string("rotation         ") + rotation +
      line("translation", {cam.translation[0], cam.translation[1], cam.translation[2]}) +
      line("fx fy cx cy", {cam.fx, cam.fy, cam.cx, cam.cy}) +
      line("k1 k2 p1 p2 k3", {cam.k1, cam.k2, cam.p1, cam.p2, cam.k3}) + line("X", {X(0), X(1), X(2)}) +
      line("x_c", {xc[0], xc[1], xc[2]}) + line("x y", {x, y}) + line("r2", {r2}) + line("rho", {rho}) +
      line("x_d y_d", {distorted(0), distorted(1)}) + line("u v", {pixel(0), pixel(1)}) +
      line("undistorted", {undistorted(0), undistorted(1)});
  EXPECT_EQ(doc_example(kDoc, "projection"), expected);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void detections_at(KavorCamera& cam, std::initializer_list<std::pair<double, double>> xy) {
  cam.complete = 1;
  cam.detection_count = 0;
  for (const auto& [x, y] : xy) {
    cam.detections[cam.detection_count].x = x;
    cam.detections[cam.detection_count].y = y;
    ++cam.detection_count;
  }
}

struct Refusal {
  const char* message;
  std::function<void(KavorCamera&)> edit;  // of camera 1 of a calibrated four-camera ring
};

const Refusal kRefusals[] = {
    {"point limit exceeded (64)", [](KavorCamera& cam) { cam.detection_count = 65; }},
    {"invalid camera calibration", [](KavorCamera& cam) { cam.rotation[0] += 2e-5; }},
    {"non-finite detection", [](KavorCamera& cam) { detections_at(cam, {{100, 100}, {kNaN, 3}}); }},
    // Far inside a strongly barrelled model, where it folds back.
    {"undistortion failed: singular or non-invertible local model",
     [](KavorCamera& cam) {
       cam.k1 = -1.0;
       detections_at(cam, {{cam.cx + 1.5 * cam.fx, cam.cy}});
     }},
    // Strong pincushion: the answer lies far more than 30 unit steps from the start.
    {"undistortion failed: iteration limit",
     [](KavorCamera& cam) {
       cam.k1 = 1.0;
       detections_at(cam, {{cam.cx + 50.0 * cam.fx, cam.cy}});
     }},
    // A focal length so long that rounding keeps the cost above 1e-18 squared pixels.
    {"undistortion failed: no decreasing Newton step",
     [](KavorCamera& cam) {
       cam.fx = cam.fy = 1e9;
       cam.k1 = 0.1;
       detections_at(cam, {{cam.cx + 0.5 * cam.fx, cam.cy + 0.3 * cam.fy}});
     }},
    {"non-finite undistorted detection",
     [](KavorCamera& cam) {
       cam.k1 = cam.k2 = cam.k3 = cam.p1 = cam.p2 = 0;
       cam.translation[2] = 1e300;
       detections_at(cam, {{cam.cx + 1e10 * cam.fx, cam.cy}});
     }},
};

TEST(CameraModelDoc, EachMessageIsWhatAReconstructionAnswers) {
  std::map<std::string, std::string> documented;  // message: status
  for (const std::vector<std::string>& row : doc_table(kDoc, "camera-messages")) {
    ASSERT_EQ(quoted(row.at(0)).size(), 1u) << row.at(0);
    documented[quoted(row[0])[0]] = row.at(1);
  }
  std::map<std::string, std::string> answered;
  auto output = std::make_unique<KavorOutput>();
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.message);
    const std::unique_ptr<KavorInput> input = calibration(ring_rig(4));
    r.edit(input->cameras[1]);
    char error[256] = "";
    const int status = kavor_reconstruct(input.get(), output.get(), error, sizeof error);
    EXPECT_STREQ(error, r.message);
    answered[error] = std::to_string(status);
  }
  EXPECT_EQ(answered, documented);
}

}  // namespace
}  // namespace kavor_test
