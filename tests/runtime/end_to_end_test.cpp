// From encoded observations to 3-D points: projections of known markers through the synthetic rig
// are encoded as each camera's node would, decoded, assembled into an exposure and reconstructed
// through the runtime on the calling thread, on a pool and guided; every marker comes back, with
// provenance that names the observation points it was seen as.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime_fixture.h"

namespace {

using kavor_test::ExposurePtr;
using kavor_test::ObservationPtr;
using kavor_test::PointItem;
using kavor_test::RuntimePtr;
using kavor_test::Vec3;

constexpr int kCameras = 8;
constexpr int kMarkers = 12;
constexpr std::uint64_t kTrigger = 314;

struct Scene {
  kavor_test::Rig rig = kavor_test::ring_rig(kCameras);
  std::vector<Vec3> markers;
  kavor_test::Exposure truth;
  RuntimePtr runtime;
  std::vector<ObservationPtr> observations;
  ExposurePtr exposure;
};

// Encodes each camera's projections as its node's observation, decodes them and assembles the
// exposure, giving the cameras in reverse order.
void build(Scene& s) {
  std::mt19937_64 rng(20240611);
  s.markers = kavor_test::random_markers(kMarkers, rng);
  kavor_test::ObserveOptions options;
  options.seed = 7;
  s.truth = kavor_test::observe(s.rig, s.markers, options);
  const std::vector<std::string> names = kavor_test::camera_names(kCameras);
  s.runtime = kavor_test::make_runtime(*kavor_test::calibration(s.rig), names);
  ASSERT_NE(s.runtime, nullptr);

  std::vector<const KavorOwnedObservation*> list;
  for (int c = kCameras - 1; c >= 0; --c) {
    const KavorCamera& camera = s.truth.input->cameras[c];
    std::vector<PointItem> points;
    for (std::uint32_t k = 0; k < camera.detection_count; ++k) {
      points.push_back({camera.detections[k].x, camera.detections[k].y, 12, 230, 2400.0 + k, 0});
    }
    s.observations.push_back(kavor_test::decode(kavor_test::frame(names[c], kTrigger, points).encode()));
    ASSERT_NE(s.observations.back(), nullptr);
    list.push_back(s.observations.back().get());
  }
  char error[256] = "stale";
  s.exposure.reset(kavor_runtime_exposure_create(s.runtime.get(), list.data(), list.size(), error, sizeof error));
  ASSERT_NE(s.exposure, nullptr) << error;
}

double distance(const double a[3], const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Every marker is one output point, and each of its observations is a detection of that marker.
void expect_markers(const Scene& s, const KavorOutput& output) {
  ASSERT_EQ(output.point_count, static_cast<std::uint32_t>(kMarkers));
  std::vector<bool> found(kMarkers, false);
  for (std::uint32_t i = 0; i < output.point_count; ++i) {
    const KavorOutputPoint& p = output.points[i];
    int nearest = 0;
    for (int m = 1; m < kMarkers; ++m) {
      if (distance(p.xyz_m, s.markers[m]) < distance(p.xyz_m, s.markers[nearest])) nearest = m;
    }
    EXPECT_LT(distance(p.xyz_m, s.markers[nearest]), 1e-6) << "point " << i;
    EXPECT_FALSE(found[nearest]) << "marker " << nearest << " twice";
    found[nearest] = true;
    for (std::uint32_t k = 0; k < p.support_count; ++k) {
      const KavorProvenance& seen = p.observations[k];
      EXPECT_EQ(s.truth.truth[seen.camera][seen.point_index], nearest) << "point " << i;
    }
  }
}

TEST(EndToEnd, PlainPooledAndGuidedRecoverTheMarkers) {
  Scene s;
  build(s);
  if (HasFatalFailure()) return;

  auto plain = std::make_unique<KavorOutput>();
  char error[256] = "stale";
  ASSERT_EQ(kavor_runtime_reconstruct(s.exposure.get(), nullptr, nullptr, plain.get(), nullptr, error, sizeof error),
            0)
      << error;
  expect_markers(s, *plain);

  KavorExecutor* pool = kavor_executor_create(4, 1, error, sizeof error);
  ASSERT_NE(pool, nullptr) << error;
  auto pooled = std::make_unique<KavorOutput>();
  const int pooled_status =
      kavor_runtime_reconstruct(s.exposure.get(), pool, nullptr, pooled.get(), nullptr, error, sizeof error);

  auto guided = std::make_unique<KavorOutput>();
  auto guidance = kavor_test::cold_guidance();
  KavorSearchStats stats{};
  char guided_error[256] = "stale";
  const int guided_status = kavor_runtime_reconstruct(s.exposure.get(), pool, guidance.get(), guided.get(), &stats,
                                                      guided_error, sizeof guided_error);
  kavor_executor_destroy(pool);

  ASSERT_EQ(pooled_status, 0) << error;
  ASSERT_EQ(guided_status, 0) << guided_error;
  EXPECT_EQ(stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_FULL_COLD));
  // The same points to the bit, whichever road the reconstruction took.
  const std::size_t used = offsetof(KavorOutput, points) + plain->point_count * sizeof(KavorOutputPoint);
  EXPECT_EQ(std::memcmp(plain.get(), pooled.get(), used), 0);
  EXPECT_EQ(std::memcmp(plain.get(), guided.get(), used), 0);
}

}  // namespace
