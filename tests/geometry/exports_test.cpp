// The reconstruction exports' frame: argument and header checks in order, the failure mapping,
// what a failed call leaves behind, the error buffer, and the per-thread stage timings.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavor_geometry.h"
#include "support/rig.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Holds the status and a copy of the error buffer after one call; because the buffer starts as
// "stale", an empty message shows the export wrote a terminator even on success.
struct Call {
  int status;
  std::string message;
};

class ReconstructionExports : public ::testing::Test {
 protected:
  // The table-driven tests call this again between rows, so each row starts from fresh objects and
  // edits never pile up.
  void SetUp() override {
    // Four calibrated cameras and, as CalibrationWithoutDetectionsIsValid shows, no detections, so
    // an accepted call here writes no points.
    input = kavor_test::calibration(kavor_test::ring_rig(4));
    output = std::make_unique<KavorOutput>();
    // The 0xAB pattern lets expect_untouched_points tell bytes the export wrote from bytes it left
    // alone.
    std::memset(output.get(), 0xAB, sizeof(KavorOutput));
    guidance = std::make_unique<KavorGuidance>();
    // Guidance is zeroed and then given values that GuidanceCases accepts; the radius must not
    // fall below the input's max_reprojection_px, as the "radius below tolerance" row shows.
    std::memset(guidance.get(), 0, sizeof(KavorGuidance));
    guidance->abi_version = 1;
    guidance->prior_min_views = 4;
    guidance->prior_radius_px = 4.0;
    guidance->prior_rms_ratio = 0.5;
  }

  // Runs the unguided export; a message of "stale" would mean the export never wrote the buffer.
  Call plain() {
    char error[256] = "stale";
    const int status = kavor_reconstruct(input.get(), output.get(), error, sizeof error);
    return {status, error};
  }

  Call guided() {
    char error[256] = "stale";
    // 0xCD differs from every value the export is expected to leave, so a later comparison with a
    // zero struct proves the statistics were cleared rather than left alone.
    std::memset(&stats, 0xCD, sizeof stats);
    const int status =
        kavor_reconstruct_guided(nullptr, input.get(), guidance.get(), output.get(), &stats, error, sizeof error);
    return {status, error};
  }

  // The header is zero and not one point byte was written.
  void expect_untouched_points() {
    // Both header fields started as 0xAB bytes, so reading zero here shows the export cleared the
    // header before or while refusing.
    EXPECT_EQ(output->point_count, 0u);
    EXPECT_EQ(output->ambiguous_candidates, 0u);
    const auto* bytes = reinterpret_cast<const unsigned char*>(output->points);
    // ASSERT stops at the first written byte, giving one failure instead of one per byte of the
    // point array.
    for (std::size_t i = 0; i < sizeof(output->points); ++i) {
      ASSERT_EQ(bytes[i], 0xAB) << "point byte " << i << " was written";
    }
  }

  std::unique_ptr<KavorInput> input;
  std::unique_ptr<KavorOutput> output;
  std::unique_ptr<KavorGuidance> guidance;
  KavorSearchStats stats{};
};

// Pins the sizes of the shared structs and the version numbers; the revision strings are checked
// only by prefix and suffix.
TEST_F(ReconstructionExports, SizesAndTexts) {
  EXPECT_EQ(kavor_abi_version(), 1u);
  EXPECT_EQ(kavor_input_size(), 27560u);
  EXPECT_EQ(kavor_output_size(), 180232u);
  EXPECT_EQ(kavor_guidance_size(), 6176u);
  EXPECT_EQ(kavor_search_stats_size(), 32u);
  const std::string solver = kavor_solver_revision();
  const std::string guided_rev = kavor_guided_revision();
  EXPECT_EQ(solver.rfind("epipolar-multiview-", 0), 0u);
  EXPECT_TRUE(solver.ends_with("-v3"));
  EXPECT_EQ(guided_rev.rfind("epipolar-guided-", 0), 0u);
  EXPECT_TRUE(guided_rev.ends_with("-v2"));
  const std::string build = kavor_build_info();
  EXPECT_TRUE(build.ends_with(";eigen=3.4.0;executor_workers=1..16;eigen_threads=1")) << build;
}

TEST_F(ReconstructionExports, CalibrationWithoutDetectionsIsValid) {
  const Call c = plain();
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.message, "");
  expect_untouched_points();
}

// One invalid edit of a fresh input, with the exact status and message it must produce; status 1
// covers argument, calibration and detection faults, status 4 the undistortion failures.
struct Refusal {
  const char* name;
  std::function<void(KavorInput&)> edit;
  int status;
  const char* message;
};

// Marks the camera complete and restarts its count at zero, so the given points replace earlier
// ones and nothing past the new count is counted.
void detections_at(KavorCamera& cam, std::initializer_list<std::pair<double, double>> xy) {
  cam.complete = 1;
  cam.detection_count = 0;
  for (auto [x, y] : xy) {
    cam.detections[cam.detection_count].x = x;
    cam.detections[cam.detection_count].y = y;
    ++cam.detection_count;
  }
}

// Rows with two faults show which check wins, for example the camera-order row, where camera 0's
// non-finite detection is reported ahead of camera 1's count of 70.
const Refusal kRefusals[] = {
    {"abi", [](KavorInput& in) { in.abi_version = 2; }, 1, "invalid reconstruction settings"},
    {"one camera", [](KavorInput& in) { in.calibrated_camera_count = 1; }, 1, "invalid reconstruction settings"},
    {"17 cameras", [](KavorInput& in) { in.calibrated_camera_count = 17; }, 1, "invalid reconstruction settings"},
    {"min views 1", [](KavorInput& in) { in.min_views = 1; }, 1, "invalid reconstruction settings"},
    {"min views above cameras",
     [](KavorInput& in) {
       // min_views may not exceed the camera count; BoundaryValuesAreAccepted shows that min_views
       // equal to the count passes.
       in.calibrated_camera_count = 2;
       in.min_views = 3;
     },
     1, "invalid reconstruction settings"},
    {"seeds 0", [](KavorInput& in) { in.max_seeds = 0; }, 1, "invalid reconstruction settings"},
    {"seeds 16385", [](KavorInput& in) { in.max_seeds = 16385; }, 1, "invalid reconstruction settings"},
    {"hypotheses 0", [](KavorInput& in) { in.max_hypotheses = 0; }, 1, "invalid reconstruction settings"},
    {"hypotheses 1025", [](KavorInput& in) { in.max_hypotheses = 1025; }, 1, "invalid reconstruction settings"},
    {"tolerance 0", [](KavorInput& in) { in.max_reprojection_px = 0; }, 1, "invalid reconstruction settings"},
    {"tolerance NaN", [](KavorInput& in) { in.max_reprojection_px = kNaN; }, 1, "invalid reconstruction settings"},
    {"tolerance inf", [](KavorInput& in) { in.max_reprojection_px = kInf; }, 1, "invalid reconstruction settings"},
    {"tolerance above 100", [](KavorInput& in) { in.max_reprojection_px = std::nextafter(100.0, 200.0); }, 1,
     "invalid reconstruction settings"},
    {"angle below 1", [](KavorInput& in) { in.min_ray_angle_deg = std::nextafter(1.0, 0.0); }, 1,
     "invalid reconstruction settings"},
    {"angle 90", [](KavorInput& in) { in.min_ray_angle_deg = 90; }, 1, "invalid reconstruction settings"},
    {"angle NaN", [](KavorInput& in) { in.min_ray_angle_deg = kNaN; }, 1, "invalid reconstruction settings"},
    {"65 detections on an incomplete camera", [](KavorInput& in) { in.cameras[2].detection_count = 65; }, 1,
     "point limit exceeded (64)"},
    {"reflection without detections",
     [](KavorInput& in) {
       // Negating the first three rotation entries keeps the matrix orthonormal but flips its
       // determinant sign, and this is refused even though the camera has no detections.
       for (int c = 0; c < 3; ++c) in.cameras[1].rotation[c] = -in.cameras[1].rotation[c];
     },
     1, "invalid camera calibration"},
    {"rotation not orthonormal", [](KavorInput& in) { in.cameras[0].rotation[0] += 2e-5; }, 1,
     "invalid camera calibration"},
    {"fx zero", [](KavorInput& in) { in.cameras[3].fx = 0; }, 1, "invalid camera calibration"},
    {"k3 NaN", [](KavorInput& in) { in.cameras[3].k3 = kNaN; }, 1, "invalid camera calibration"},
    {"translation inf", [](KavorInput& in) { in.cameras[0].translation[1] = kInf; }, 1,
     "invalid camera calibration"},
    {"NaN detection", [](KavorInput& in) { detections_at(in.cameras[0], {{100, 100}, {kNaN, 3}}); }, 1,
     "non-finite detection"},
    // Camera 0 is finished before camera 1 is looked at.
    {"camera order",
     [](KavorInput& in) {
       // The camera also gets complete = 1 here, while camera 1's count of 70 is above the limit
       // of 64 and would otherwise be reported.
       detections_at(in.cameras[0], {{kInf, 3}});
       in.cameras[1].detection_count = 70;
     },
     1, "non-finite detection"},
    // A point far inside a strongly barrelled model, where the model folds back.
    {"singular local model",
     [](KavorInput& in) {
       // The detection sits 1.5 focal lengths right of the principal point, a normalised x of 1.5
       // with y 0.
       in.cameras[0].k1 = -1.0;
       detections_at(in.cameras[0], {{in.cameras[0].cx + 1.5 * in.cameras[0].fx, in.cameras[0].cy}});
     },
     4, "undistortion failed: singular or non-invertible local model"},
    // Strong pincushion: the answer lies far more than 30 unit steps from the start.
    {"iteration limit",
     [](KavorInput& in) {
       in.cameras[0].k1 = 1.0;
       // Normalised x of 50, with y 0.
       detections_at(in.cameras[0], {{in.cameras[0].cx + 50.0 * in.cameras[0].fx, in.cameras[0].cy}});
     },
     4, "undistortion failed: iteration limit"},
    // A focal length so long that rounding of the normalised point keeps the cost above 1e-18 px^2.
    {"no decreasing step",
     [](KavorInput& in) {
       KavorCamera& cam = in.cameras[0];
       // The detection is at normalised (0.5, 0.3), so the pixel coordinates are of order 1e9.
       cam.fx = cam.fy = 1e9;
       cam.k1 = 0.1;
       detections_at(cam, {{cam.cx + 0.5 * cam.fx, cam.cy + 0.3 * cam.fy}});
     },
     4, "undistortion failed: no decreasing Newton step"},
    {"non-finite triangulation row",
     [](KavorInput& in) {
       KavorCamera& cam = in.cameras[0];
       // With every distortion term zero, undistortion itself succeeds; the failure comes later,
       // from a point 1e10 focal lengths out with a translation of 1e300, and gives status 1, not
       // 4.
       cam.k1 = cam.k2 = cam.k3 = cam.p1 = cam.p2 = 0;
       cam.translation[2] = 1e300;
       detections_at(cam, {{cam.cx + 1e10 * cam.fx, cam.cy}});
     },
     1, "non-finite undistorted detection"},
};

TEST_F(ReconstructionExports, RefusalsInOrder) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    // Resets the input and refills output with 0xAB, so the refusal must leave the header at zero
    // and the points untouched.
    SetUp();
    r.edit(*input);
    const Call c = plain();
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.message, r.message);
    expect_untouched_points();

    // The guided export checks the same header and cameras and zeroes its statistics.
    SetUp();
    r.edit(*input);
    const Call g = guided();
    EXPECT_EQ(g.status, r.status);
    EXPECT_EQ(g.message, r.message);
    expect_untouched_points();
    // stats was 0xCD-filled by guided(), so a byte-for-byte match with a value-initialised struct
    // means every field was zeroed.
    const KavorSearchStats zero{};
    EXPECT_EQ(std::memcmp(&stats, &zero, sizeof zero), 0);
  }
}

// Every bound is inclusive; the refusal table shows that one step past each one fails.
TEST_F(ReconstructionExports, BoundaryValuesAreAccepted) {
  input->max_reprojection_px = 100;
  input->min_ray_angle_deg = 1;
  input->max_seeds = 16384;
  input->max_hypotheses = 1024;
  input->min_views = input->calibrated_camera_count;
  EXPECT_EQ(plain().status, 0);
}

// A gate far below a pixel is valid however small: nothing lies inside it, so the call answers 0
// with no points, also where every detection of a view shares one x or two lie a subnormal apart
// (the column index of such a view must not divide the span by the gate).
TEST_F(ReconstructionExports, TinyToleranceGivesNoPoints) {
  // Builds a real exposure, then overwrites three cameras by hand: camera 1 has all x at 640, and
  // camera 2 has two x values a subnormal apart.
  const kavor_test::Rig rig = kavor_test::ring_rig(4);
  std::mt19937_64 rng(31);
  const std::vector<kavor_test::Vec3> markers = kavor_test::separated_markers(rig, 8, rng, 8.0);
  const kavor_test::Exposure e = kavor_test::observe(rig, markers, kavor_test::ObserveOptions{});
  detections_at(e.input->cameras[0], {{700.0, 500.0}});
  detections_at(e.input->cameras[1], {{640.0, 100.0}, {640.0, 300.0}, {640.0, 900.0}});
  detections_at(e.input->cameras[2], {{0.0, 200.0}, {1e-310, 700.0}});
  const std::unique_ptr<KavorGuidance> priors = kavor_test::guidance(markers);
  // 1e-310 and denorm_min are subnormal, min is the smallest normal double, and 1e-300 is a small
  // normal value.
  for (const double gate : {1e-310, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                            1e-300}) {
    *input = *e.input;
    input->max_reprojection_px = gate;
    const Call c = plain();
    EXPECT_EQ(c.status, 0) << gate << ": " << c.message;
    EXPECT_EQ(c.message, "") << gate;
    EXPECT_EQ(output->point_count, 0u) << gate;
    EXPECT_EQ(output->ambiguous_candidates, 0u) << gate;
    *guidance = *priors;
    // A radius equal to the tolerance is the lowest accepted value, so the guided call is valid
    // for each gate.
    guidance->prior_radius_px = gate;
    const Call g = guided();
    EXPECT_EQ(g.status, 0) << gate << ": " << g.message;
    EXPECT_EQ(output->point_count, 0u) << gate;
    // No prior can be confirmed, since nothing lies inside a radius this small.
    EXPECT_EQ(stats.accepted_priors, 0u) << gate;
  }
}

// The edit gets the input too, so a row can tie the prior radius to the input's tolerance.
struct GuidanceCase {
  const char* name;
  std::function<void(KavorInput&, KavorGuidance&)> edit;
  const char* message;  // null: accepted
};

const GuidanceCase kGuidanceCases[] = {
    {"abi", [](KavorInput&, KavorGuidance& g) { g.abi_version = 0; }, "invalid guidance settings"},
    {"257 priors", [](KavorInput&, KavorGuidance& g) { g.prior_count = 257; }, "invalid guidance settings"},
    {"force_full 2", [](KavorInput&, KavorGuidance& g) { g.force_full = 2; }, "invalid guidance settings"},
    {"prior views 3", [](KavorInput&, KavorGuidance& g) { g.prior_min_views = 3; }, "invalid guidance settings"},
    {"prior views 17", [](KavorInput&, KavorGuidance& g) { g.prior_min_views = 17; }, "invalid guidance settings"},
    {"radius at tolerance",
     [](KavorInput& in, KavorGuidance& g) { g.prior_radius_px = in.max_reprojection_px; }, nullptr},
    {"radius below tolerance",
     [](KavorInput& in, KavorGuidance& g) { g.prior_radius_px = std::nextafter(in.max_reprojection_px, 0.0); },
     "invalid guidance settings"},
    {"radius above 100", [](KavorInput&, KavorGuidance& g) { g.prior_radius_px = 100.5; },
     "invalid guidance settings"},
    {"radius NaN", [](KavorInput&, KavorGuidance& g) { g.prior_radius_px = kNaN; }, "invalid guidance settings"},
    {"ratio 1", [](KavorInput&, KavorGuidance& g) { g.prior_rms_ratio = 1; }, nullptr},
    {"ratio 0", [](KavorInput&, KavorGuidance& g) { g.prior_rms_ratio = 0; }, "invalid guidance settings"},
    {"ratio inf", [](KavorInput&, KavorGuidance& g) { g.prior_rms_ratio = kInf; }, "invalid guidance settings"},
    {"prior at 1e6",
     [](KavorInput&, KavorGuidance& g) {
       g.prior_count = 1;
       g.priors[0][2] = -1e6;
       // Only index 0 is counted, so the magnitude of 1e6 on index 0 is what this row accepts.
       g.priors[1][0] = kNaN;  // beyond prior_count: never read
     },
     nullptr},
    {"prior at 2e6",
     [](KavorInput&, KavorGuidance& g) {
       g.prior_count = 2;
       g.priors[1][1] = 2e6;
     },
     "invalid prior coordinates"},
    {"infinite prior with force_full",
     [](KavorInput&, KavorGuidance& g) {
       // Forcing the full search does not skip the check of the prior coordinates.
       g.force_full = 1;
       g.prior_count = 1;
       g.priors[0][0] = kInf;
     },
     "invalid prior coordinates"},
    // Settings come before guidance.
    {"bad settings and guidance",
     [](KavorInput& in, KavorGuidance& g) {
       // Both headers are bad; the settings message must be the one reported.
       in.max_seeds = 0;
       g.abi_version = 0;
     },
     "invalid reconstruction settings"},
};

TEST_F(ReconstructionExports, GuidanceChecks) {
  for (const GuidanceCase& gc : kGuidanceCases) {
    SCOPED_TRACE(gc.name);
    SetUp();
    gc.edit(*input, *guidance);
    const Call g = guided();
    // Rows with a null message must succeed, and every other row must fail with status 1.
    EXPECT_EQ(g.status, gc.message == nullptr ? 0 : 1);
    EXPECT_EQ(g.message, gc.message == nullptr ? "" : gc.message);
    EXPECT_EQ(stats.reserved, 0u);
    // Accepted rows also leave the points untouched, because the fixture input has no detections.
    expect_untouched_points();
  }
}

// When too few views see any detection, the only statistics set are the mode chosen from
// force_full and prior_count, and prior_count itself.
TEST_F(ReconstructionExports, TooFewViewsSetsOnlyTheStartingMode) {
  struct {
    uint32_t force_full, prior_count, mode;
  } cases[] = {{0, 0, KAVOR_SEARCH_FULL_COLD}, {1, 3, KAVOR_SEARCH_FULL_PERIODIC}, {0, 3, KAVOR_SEARCH_FULL_NO_MATCH}};
  for (auto c : cases) {
    SetUp();
    guidance->force_full = c.force_full;
    guidance->prior_count = c.prior_count;
    // The default prior_min_views of 4 also makes it impossible to confirm a prior from one
    // detection.
    detections_at(input->cameras[0], {{700, 500}});  // one view, below min_views
    ASSERT_EQ(guided().status, 0);
    KavorSearchStats expected{};
    expected.mode = c.mode;
    expected.prior_count = c.prior_count;
    EXPECT_EQ(std::memcmp(&stats, &expected, sizeof expected), 0) << "mode " << c.mode;
  }
}

TEST_F(ReconstructionExports, NullArguments) {
  char error[64];
  KavorSearchStats s;

  // A null output and a null input give the same message.
  EXPECT_EQ(kavor_reconstruct(input.get(), nullptr, error, sizeof error), 1);
  EXPECT_STREQ(error, "null input or output");
  EXPECT_EQ(kavor_reconstruct(nullptr, output.get(), error, sizeof error), 1);
  EXPECT_STREQ(error, "null input or output");
  expect_untouched_points();

  std::memset(output.get(), 0xAB, sizeof(KavorOutput));
  // With every pointer null, the executor is reported, so it is checked before input and output.
  EXPECT_EQ(kavor_reconstruct_with_executor(nullptr, nullptr, output.get(), error, sizeof error), 1);
  EXPECT_STREQ(error, "null executor");
  expect_untouched_points();

  std::memset(output.get(), 0xAB, sizeof(KavorOutput));
  std::memset(&s, 0xCD, sizeof s);
  // A null stats or a null guidance gives one shared message.
  EXPECT_EQ(kavor_reconstruct_guided(nullptr, input.get(), guidance.get(), output.get(), nullptr, error, sizeof error), 1);
  EXPECT_STREQ(error, "null guidance or search stats");
  expect_untouched_points();
  EXPECT_EQ(kavor_reconstruct_guided(nullptr, input.get(), nullptr, output.get(), &s, error, sizeof error), 1);
  EXPECT_STREQ(error, "null guidance or search stats");
  // When stats is given but guidance is null, the given statistics are still cleared.
  EXPECT_EQ(s.mode, 0u);
  EXPECT_EQ(s.pair_tests, 0u);

  std::memset(&s, 0xCD, sizeof s);
  // Guidance and stats are present, so the call gets past their check to the output check and
  // still zeroes the statistics.
  EXPECT_EQ(kavor_reconstruct_guided(nullptr, input.get(), guidance.get(), nullptr, &s, error, sizeof error), 1);
  EXPECT_STREQ(error, "null input or output");
  const KavorSearchStats zero{};
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof zero), 0);
}

// A version of 9 is refused at once, which makes the error text predictable.
TEST_F(ReconstructionExports, ErrorBufferIsTruncatedAndOptional) {
  input->abi_version = 9;
  char small[10];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(kavor_reconstruct(input.get(), output.get(), small, sizeof small), 1);
  // A 10-byte buffer keeps 9 characters and a terminator.
  EXPECT_EQ(std::string(small), "invalid r");

  char untouched[8] = "keep";
  // A size of 0 leaves the buffer unwritten; a null buffer with a nonzero size is tolerated, and
  // the status is still 1.
  EXPECT_EQ(kavor_reconstruct(input.get(), output.get(), untouched, 0), 1);
  EXPECT_STREQ(untouched, "keep");
  EXPECT_EQ(kavor_reconstruct(input.get(), output.get(), nullptr, 64), 1);
}

// Stage timings are switched per call by the environment and kept per thread.
class StageTimings : public ::testing::Test {
 protected:
  // Clears the process-wide variable so that later tests run with timings off.
  void TearDown() override { unsetenv("KAVOR_STAGE_TIMINGS"); }
  // The variable is set or cleared just before each call, because the switch is read per call.
  int reconstruct_with(const char* value) {
    if (value == nullptr) {
      unsetenv("KAVOR_STAGE_TIMINGS");
    } else {
      setenv("KAVOR_STAGE_TIMINGS", value, 1);
    }
    char error[64];
    return kavor_reconstruct(input.get(), output.get(), error, sizeof error);
  }
  std::unique_ptr<KavorInput> input = kavor_test::calibration(kavor_test::ring_rig(3));
  std::unique_ptr<KavorOutput> output = std::make_unique<KavorOutput>();
};

TEST_F(StageTimings, OnlyExactlyOneSwitchesThemOn) {
  uint64_t t[8];
  // Each of these values, including unset, leaves the timing query failing, even though an earlier
  // call on this thread may have recorded timings.
  for (const char* off : {static_cast<const char*>(nullptr), "0", "11", "1 ", "true", ""}) {
    ASSERT_EQ(reconstruct_with(off), 0);
    EXPECT_EQ(kavor_geometry_last_timings(t, 7), 1) << (off ? off : "unset");
  }
  // Only the exact string "1" switches timings on, and the query then accepts only a count of 7
  // and a non-null buffer.
  ASSERT_EQ(reconstruct_with("1"), 0);
  EXPECT_EQ(kavor_geometry_last_timings(t, 7), 0);
  EXPECT_EQ(kavor_geometry_last_timings(t, 6), 1);
  EXPECT_EQ(kavor_geometry_last_timings(t, 8), 1);
  EXPECT_EQ(kavor_geometry_last_timings(nullptr, 7), 1);
}

// A refused header with timings on still records a set of timings.
TEST_F(StageTimings, RefusedHeaderLeavesZeros) {
  input->max_seeds = 0;
  ASSERT_EQ(reconstruct_with("1"), 1);
  uint64_t t[7];
  // 0xFF prefill shows the zeros were written by the query.
  std::memset(t, 0xFF, sizeof t);
  ASSERT_EQ(kavor_geometry_last_timings(t, 7), 0);
  for (uint64_t v : t) EXPECT_EQ(v, 0u);
}

// Null-argument refusals return before the timings are touched, so the previous call's values
// survive even with the variable cleared.
TEST_F(StageTimings, EarlyRefusalsKeepThePreviousTimings) {
  ASSERT_EQ(reconstruct_with("1"), 0);
  uint64_t before[7], after[7];
  ASSERT_EQ(kavor_geometry_last_timings(before, 7), 0);
  unsetenv("KAVOR_STAGE_TIMINGS");
  char error[64];
  EXPECT_EQ(kavor_reconstruct_with_executor(nullptr, nullptr, nullptr, error, sizeof error), 1);
  KavorSearchStats s;
  EXPECT_EQ(kavor_reconstruct_guided(nullptr, input.get(), nullptr, output.get(), &s, error, sizeof error), 1);
  ASSERT_EQ(kavor_geometry_last_timings(after, 7), 0);
  EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
}

// The variable is process-wide, but each thread keeps its own recorded timings.
TEST_F(StageTimings, AreKeptPerThread) {
  setenv("KAVOR_STAGE_TIMINGS", "1", 1);
  int other_status = -1, other_query = -1;
  std::thread worker([&] {
    char error[64];
    other_status = kavor_reconstruct(input.get(), output.get(), error, sizeof error);
    uint64_t t[7];
    other_query = kavor_geometry_last_timings(t, 7);
  });
  worker.join();
  EXPECT_EQ(other_status, 0);
  EXPECT_EQ(other_query, 0);
  int fresh_query = -1;
  std::thread fresh([&] {
    uint64_t t[7];
    // A thread that never ran a reconstruction has nothing to return, so the query fails with 1.
    fresh_query = kavor_geometry_last_timings(t, 7);  // this thread never reconstructed
  });
  fresh.join();
  EXPECT_EQ(fresh_query, 1);
}

}  // namespace
