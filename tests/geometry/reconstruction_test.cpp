// End to end through the C exports: synthetic ring rigs with Brown-Conrady distortion and shuffled
// detections, compared with the known markers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavor_geometry.h"
#include "support/rig.h"

namespace {

using kavor_test::Distortion;
using kavor_test::Exposure;
using kavor_test::ObserveOptions;
using kavor_test::Rig;
using kavor_test::Vec3;

struct Result {
  int status = -1;
  std::string message;
  std::unique_ptr<KavorOutput> output;
};

// Runs kavor_reconstruct on an output whose bytes all hold `fill`.
Result reconstruct(const KavorInput& input, unsigned char fill = 0) {
  Result run;
  run.output = std::make_unique<KavorOutput>();
  std::memset(run.output.get(), fill, sizeof(KavorOutput));
  char error[256];
  std::memset(error, 'x', sizeof error);
  run.status = kavor_reconstruct(&input, run.output.get(), error, sizeof error);
  run.message = error;
  return run;
}

// Points ordered by x, then y, then z; provenance in ascending camera order, each slot a detection
// of its camera.
void expect_well_formed(const KavorInput& input, const KavorOutput& output) {
  for (std::uint32_t i = 0; i < output.point_count; ++i) {
    const KavorOutputPoint& p = output.points[i];
    if (i > 0) {
      const double* a = output.points[i - 1].xyz_m;
      const double* b = p.xyz_m;
      const bool ordered = a[0] < b[0] || (a[0] == b[0] && (a[1] < b[1] || (a[1] == b[1] && a[2] <= b[2])));
      EXPECT_TRUE(ordered) << "point " << i;
    }
    ASSERT_GE(p.support_count, input.min_views);
    ASSERT_LE(p.support_count, input.calibrated_camera_count);
    for (std::uint32_t k = 0; k < p.support_count; ++k) {
      const KavorProvenance& o = p.observations[k];
      ASSERT_LT(o.camera, input.calibrated_camera_count);
      EXPECT_LT(o.point_index, input.cameras[o.camera].detection_count);
      if (k > 0) {
        EXPECT_LT(p.observations[k - 1].camera, o.camera);
      }
    }
    EXPECT_GE(p.max_ray_angle_deg, input.min_ray_angle_deg);
    EXPECT_LE(p.max_ray_angle_deg, 90.0);
    EXPECT_LE(p.reprojection_rms_px, input.max_reprojection_px);
  }
}

struct RigCase {
  const char* name;
  int cameras;
  int markers;
  std::uint32_t min_views;
  Distortion distortion;
};

class NoiseFreeRig : public testing::TestWithParam<RigCase> {};

// Every marker seen by min_views cameras comes back within 1e-6 m, seen by every camera that
// detected it and built only from its own detections; nothing else comes back.
TEST_P(NoiseFreeRig, RecoversEveryMarker) {
  const RigCase& c = GetParam();
  const Rig rig = kavor_test::ring_rig(c.cameras, c.distortion);
  std::mt19937_64 rng(11);
  const std::vector<Vec3> markers = kavor_test::separated_markers(rig, c.markers, rng, 8.0);
  ObserveOptions options;
  options.seed = 5;
  const Exposure e = kavor_test::observe(rig, markers, options);
  e.input->min_views = c.min_views;
  const Result run = reconstruct(*e.input);
  ASSERT_EQ(run.status, 0) << run.message;
  EXPECT_EQ(run.message, "");
  const kavor_test::Score s = kavor_test::score(e, markers, *run.output, c.min_views);
  EXPECT_GT(s.expected, 0);
  EXPECT_EQ(s.recovered, s.expected);
  EXPECT_EQ(s.extra, 0);
  EXPECT_EQ(s.short_support, 0);
  EXPECT_LT(s.max_error_m, 1e-6);
  EXPECT_EQ(run.output->point_count, static_cast<std::uint32_t>(s.expected));
  expect_well_formed(*e.input, *run.output);
}

INSTANTIATE_TEST_SUITE_P(
    Rigs, NoiseFreeRig,
    testing::Values(RigCase{"two", 2, 4, 2, kavor_test::kMildDistortion},
                    RigCase{"three", 3, 8, 2, kavor_test::kMildDistortion},
                    RigCase{"four", 4, 15, 3, kavor_test::kMildDistortion},
                    RigCase{"six_strong", 6, 20, 3, kavor_test::kStrongDistortion},
                    RigCase{"eight", 8, 40, 3, kavor_test::kMildDistortion},
                    RigCase{"twelve", 12, 50, 3, kavor_test::kMildDistortion},
                    RigCase{"sixteen", 16, 60, 3, kavor_test::kMildDistortion},
                    RigCase{"sixteen_strong", 16, 60, 4, kavor_test::kStrongDistortion}),
    [](const testing::TestParamInfo<RigCase>& info) { return std::string(info.param.name); });

TEST(Reconstruction, NoisyDetectionsStayWithinFiveMillimetres) {
  for (const auto& [cameras, count] : {std::pair{8, 40}, std::pair{12, 50}, std::pair{16, 60}}) {
    const Rig rig = kavor_test::ring_rig(cameras);
    std::mt19937_64 rng(static_cast<std::uint64_t>(cameras));
    const std::vector<Vec3> markers = kavor_test::separated_markers(rig, count, rng, 8.0);
    ObserveOptions options;
    options.noise_px = 0.2;
    options.seed = 9;
    const Exposure e = kavor_test::observe(rig, markers, options);
    e.input->min_views = 3;
    const Result run = reconstruct(*e.input);
    ASSERT_EQ(run.status, 0) << run.message;
    const kavor_test::Score s = kavor_test::score(e, markers, *run.output, 3);
    EXPECT_EQ(s.recovered, s.expected) << cameras << " cameras";
    EXPECT_EQ(s.extra, 0) << cameras << " cameras";
    EXPECT_LT(s.max_error_m, 5e-3) << cameras << " cameras";
    expect_well_formed(*e.input, *run.output);
  }
}

// Clutter detections make pairs with marker detections that pass the epipolar test; their
// two-view candidates lose their detections to the markers' larger candidates and are counted as
// ambiguous, and no point mixes clutter with a marker.
TEST(Reconstruction, ClutterGhostsAreCountedNotReturned) {
  const Rig rig = kavor_test::ring_rig(6);
  std::mt19937_64 rng(3);
  const std::vector<Vec3> markers = kavor_test::separated_markers(rig, 20, rng, 8.0);
  ObserveOptions options;
  options.noise_px = 0.1;
  options.clutter = 0.25;
  options.seed = 17;
  const Exposure e = kavor_test::observe(rig, markers, options);
  e.input->min_views = 2;
  const Result run = reconstruct(*e.input);
  ASSERT_EQ(run.status, 0) << run.message;
  const kavor_test::Score s = kavor_test::score(e, markers, *run.output, 2);
  EXPECT_EQ(s.recovered, s.expected);
  EXPECT_GT(run.output->ambiguous_candidates, 0u);
  // A point that matches no marker may only be made of clutter.
  int clutter_points = 0;
  for (std::uint32_t i = 0; i < run.output->point_count; ++i) {
    const KavorOutputPoint& p = run.output->points[i];
    int clutter = 0;
    for (std::uint32_t k = 0; k < p.support_count; ++k) {
      clutter += e.truth[p.observations[k].camera][p.observations[k].point_index] < 0 ? 1 : 0;
    }
    EXPECT_TRUE(clutter == 0 || clutter == static_cast<int>(p.support_count)) << "point " << i;
    clutter_points += clutter > 0 ? 1 : 0;
  }
  EXPECT_EQ(s.extra, clutter_points);
  expect_well_formed(*e.input, *run.output);
}

// Excluded slots and a camera that takes no part keep their numbers: provenance names the
// KavorInput camera and detection slot.
TEST(Reconstruction, ProvenanceUsesInputNumbering) {
  const Rig rig = kavor_test::ring_rig(5);
  std::mt19937_64 rng(21);
  const std::vector<Vec3> markers = kavor_test::separated_markers(rig, 12, rng, 8.0);
  Exposure e = kavor_test::observe(rig, markers, ObserveOptions{});
  e.input->min_views = 3;
  // Camera 1 delivered an incomplete observation; in every other camera slot 0 is excluded garbage
  // and the real detections move up by one.
  e.input->cameras[1].complete = 0;
  for (std::uint32_t c = 0; c < 5; ++c) {
    KavorCamera& cam = e.input->cameras[c];
    ASSERT_LT(cam.detection_count, 64u);
    std::memmove(&cam.detections[1], &cam.detections[0], sizeof(KavorInputDetection) * cam.detection_count);
    cam.detections[0] = KavorInputDetection{std::nan(""), 1e9, 3, 0};
    ++cam.detection_count;
    e.truth[c].insert(e.truth[c].begin(), -1);
  }
  // Markers count as seen only by the cameras that take part.
  Exposure scored{nullptr, e.truth};
  for (int& m : scored.truth[1]) m = -1;
  const Result run = reconstruct(*e.input);
  ASSERT_EQ(run.status, 0) << run.message;
  const kavor_test::Score s = kavor_test::score(scored, markers, *run.output, 3);
  EXPECT_EQ(s.recovered, s.expected);
  EXPECT_EQ(s.extra, 0);
  EXPECT_EQ(s.short_support, 0);
  for (std::uint32_t i = 0; i < run.output->point_count; ++i) {
    const KavorOutputPoint& p = run.output->points[i];
    for (std::uint32_t k = 0; k < p.support_count; ++k) {
      EXPECT_NE(p.observations[k].camera, 1u);
      EXPECT_NE(p.observations[k].point_index, 0u);
    }
  }
}

struct LimitCase {
  const char* name;
  std::uint32_t max_seeds;
  std::uint32_t max_hypotheses;
  const char* message;
};

// A search limit fails the whole call with status 2 and its message; the header is cleared and no
// point entry is written.
TEST(Reconstruction, SearchLimitsFailWithoutWritingPoints) {
  const Rig rig = kavor_test::ring_rig(6);
  std::mt19937_64 rng(4);
  const std::vector<Vec3> markers = kavor_test::separated_markers(rig, 20, rng, 8.0);
  const Exposure e = kavor_test::observe(rig, markers, ObserveOptions{});
  const LimitCase cases[] = {
      {"seeds", 5, 1024, "association seed limit exceeded (5)"},
      {"hypotheses", 16384, 7, "association hypothesis limit exceeded (7)"},
  };
  for (const LimitCase& c : cases) {
    e.input->max_seeds = c.max_seeds;
    e.input->max_hypotheses = c.max_hypotheses;
    const Result run = reconstruct(*e.input, 0x5a);
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_EQ(run.message, c.message) << c.name;
    EXPECT_EQ(run.output->point_count, 0u) << c.name;
    EXPECT_EQ(run.output->ambiguous_candidates, 0u) << c.name;
    const auto* points = reinterpret_cast<const unsigned char*>(run.output->points);
    std::size_t touched = 0;
    for (std::size_t k = 0; k < sizeof(run.output->points); ++k) touched += points[k] != 0x5a ? 1 : 0;
    EXPECT_EQ(touched, 0u) << c.name;
  }
}

// A successful call leaves point entries past point_count, unused provenance entries and the
// trailing reserved words as the caller's memory held them.
TEST(Reconstruction, WritesOnlyThePointsItReturns) {
  const Rig rig = kavor_test::ring_rig(4);
  std::mt19937_64 rng(8);
  const std::vector<Vec3> markers = kavor_test::separated_markers(rig, 10, rng, 8.0);
  const Exposure e = kavor_test::observe(rig, markers, ObserveOptions{});
  e.input->min_views = 3;
  const Result run = reconstruct(*e.input, 0xa5);
  ASSERT_EQ(run.status, 0) << run.message;
  ASSERT_GT(run.output->point_count, 0u);
  const KavorOutputPoint& first = run.output->points[0];
  EXPECT_EQ(first.reserved, 0xa5a5a5a5u);
  const KavorProvenance& unused = first.observations[first.support_count];
  EXPECT_EQ(unused.camera, 0xa5a5a5a5u);
  EXPECT_EQ(run.output->points[run.output->point_count].support_count, 0xa5a5a5a5u);
}

// Stage timings: every stage of a full search is measured; a call with too few views measures
// only the preparation.
TEST(Reconstruction, StageTimingsFollowTheStages) {
  ASSERT_EQ(setenv("KAVOR_STAGE_TIMINGS", "1", 1), 0);
  const Rig rig = kavor_test::ring_rig(4);
  std::mt19937_64 rng(2);
  const std::vector<Vec3> markers = kavor_test::separated_markers(rig, 10, rng, 8.0);
  const Exposure e = kavor_test::observe(rig, markers, ObserveOptions{});
  e.input->min_views = 3;
  std::uint64_t t[KAVOR_GEOMETRY_TIMING_COUNT];
  ASSERT_EQ(reconstruct(*e.input).status, 0);
  ASSERT_EQ(kavor_geometry_last_timings(t, KAVOR_GEOMETRY_TIMING_COUNT), 0);
  for (int k : {KAVOR_TIMING_PREPARE, KAVOR_TIMING_SEEDS, KAVOR_TIMING_HYPOTHESES, KAVOR_TIMING_FIT,
                KAVOR_TIMING_SELECTION, KAVOR_TIMING_OUTPUT}) {
    EXPECT_GT(t[k], 0u) << "slot " << k;
  }
  for (std::uint32_t c = 1; c < 4; ++c) e.input->cameras[c].complete = 0;
  const Result few = reconstruct(*e.input);
  ASSERT_EQ(few.status, 0);
  EXPECT_EQ(few.output->point_count, 0u);
  EXPECT_EQ(few.output->ambiguous_candidates, 0u);
  ASSERT_EQ(kavor_geometry_last_timings(t, KAVOR_GEOMETRY_TIMING_COUNT), 0);
  EXPECT_GT(t[KAVOR_TIMING_PREPARE], 0u);
  for (int k = 1; k < KAVOR_GEOMETRY_TIMING_COUNT; ++k) EXPECT_EQ(t[k], 0u) << "slot " << k;
  ASSERT_EQ(unsetenv("KAVOR_STAGE_TIMINGS"), 0);
}

}  // namespace
