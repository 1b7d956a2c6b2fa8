// Tracker exports: records, refusals, and the update's behaviour on constructed sequences. Times,
// positions and options are binary fractions so that every gate and margin boundary is exact.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "geometry/tracking_fixture.h"

namespace kavor_test {
namespace {

// NaN and infinity appear in nearly every range check below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The next representable double above v, used to step just past an inclusive boundary.
double above(double v) { return std::nextafter(v, kInf); }

// True when every byte of the range still holds the fill pattern of update().
bool untouched(const void* data, size_t size) {
  // update() and the refusal tests fill records with 0xA5, so any byte still holding it was not
  // written.
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0xA5) return false;
  }
  return true;
}

// A refused update zeroes these counts.
void expect_zero_header(const KavorTrackingOutput& out) {
  EXPECT_EQ(out.point_count, 0u);
  EXPECT_EQ(out.active_tracks, 0u);
  EXPECT_EQ(out.missing_tracks, 0u);
  EXPECT_EQ(out.retired_tracks, 0u);
}

void expect_header(const UpdateResult& r, uint32_t points, uint32_t active, uint32_t missing, uint32_t retired) {
  // ASSERT stops this helper when the update failed, skipping the header checks.
  ASSERT_EQ(r.status, 0) << r.message;
  // Success clears the buffer, which callers preset to "junk".
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.out->point_count, points);
  EXPECT_EQ(r.out->active_tracks, active);
  EXPECT_EQ(r.out->missing_tracks, missing);
  EXPECT_EQ(r.out->retired_tracks, retired);
}

void expect_point(const UpdateResult& r, size_t j, uint64_t id, uint32_t status) {
  EXPECT_EQ(r[j].track_id, id) << "point " << j;
  EXPECT_EQ(r[j].tracking_status, status) << "point " << j;
  EXPECT_EQ(r[j].reserved, 0u) << "point " << j;
}

// The record sizes and the version are fixed numbers, so any change to an exported record layout
// fails here.
TEST(TrackingRecords, SizesVersionAndRevision) {
  EXPECT_EQ(kavor_tracking_abi_version(), 1u);
  EXPECT_EQ(kavor_tracking_options_size(), 56u);
  EXPECT_EQ(kavor_tracking_input_size(), 24592u);
  EXPECT_EQ(kavor_tracking_output_size(), 16400u);
  EXPECT_EQ(kavor_predictions_size(), 8200u);
  const std::string revision = kavor_tracking_revision();
  EXPECT_EQ(revision.rfind("predictive-mutual-nearest", 0), 0u) << revision;
  EXPECT_EQ(revision.substr(revision.size() - 3), "-v1");
  // The revision may contain only lower-case letters, digits and hyphens.
  for (char c : revision) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << revision;
}

// ---- Refusals -------------------------------------------------------------------------------

struct OptionsCase {
  const char* name;
  std::function<void(KavorTrackingOptions&)> edit;
  bool accepted;
};

// The accepted ranges are gate (0, 1], speed (0, 100], acceleration [0, 1000], missing limit (0,
// 2], margin [0, gate] and smoothing (0, 1]; NaN and infinity are refused everywhere.
TEST(TrackerCreate, ChecksEveryOptionRange) {
  const std::vector<OptionsCase> cases = {
      {"defaults", [](auto&) {}, true},
      {"abi 0", [](auto& o) { o.abi_version = 0; }, false},
      {"abi 2", [](auto& o) { o.abi_version = 2; }, false},
      {"gate 0", [](auto& o) { o.gate_radius_m = 0.0; }, false},
      {"gate negative", [](auto& o) { o.gate_radius_m = -0.25; }, false},
      {"gate 1", [](auto& o) { o.gate_radius_m = 1.0; }, true},
      {"gate above 1", [](auto& o) { o.gate_radius_m = above(1.0); }, false},
      {"gate NaN", [](auto& o) { o.gate_radius_m = kNaN; }, false},
      {"gate infinite", [](auto& o) { o.gate_radius_m = kInf; }, false},
      {"speed 0", [](auto& o) { o.max_speed_m_s = 0.0; }, false},
      {"speed 100", [](auto& o) { o.max_speed_m_s = 100.0; }, true},
      {"speed above 100", [](auto& o) { o.max_speed_m_s = above(100.0); }, false},
      {"speed NaN", [](auto& o) { o.max_speed_m_s = kNaN; }, false},
      {"acceleration 0", [](auto& o) { o.max_acceleration_m_s2 = 0.0; }, true},
      {"acceleration 1000", [](auto& o) { o.max_acceleration_m_s2 = 1000.0; }, true},
      {"acceleration above 1000", [](auto& o) { o.max_acceleration_m_s2 = above(1000.0); }, false},
      {"acceleration negative", [](auto& o) { o.max_acceleration_m_s2 = -1e-300; }, false},
      {"acceleration NaN", [](auto& o) { o.max_acceleration_m_s2 = kNaN; }, false},
      {"missing 0", [](auto& o) { o.max_missing_s = 0.0; }, false},
      {"missing 2", [](auto& o) { o.max_missing_s = 2.0; }, true},
      {"missing above 2", [](auto& o) { o.max_missing_s = above(2.0); }, false},
      {"missing infinite", [](auto& o) { o.max_missing_s = kInf; }, false},
      {"missing NaN", [](auto& o) { o.max_missing_s = kNaN; }, false},
      {"margin 0", [](auto& o) { o.ambiguity_margin_m = 0.0; }, true},
      {"margin equal to gate", [](auto& o) { o.ambiguity_margin_m = o.gate_radius_m; }, true},
      {"margin above gate", [](auto& o) { o.ambiguity_margin_m = above(o.gate_radius_m); }, false},
      {"margin negative", [](auto& o) { o.ambiguity_margin_m = -1e-300; }, false},
      {"margin NaN", [](auto& o) { o.ambiguity_margin_m = kNaN; }, false},
      {"smoothing 0", [](auto& o) { o.velocity_smoothing = 0.0; }, false},
      {"smoothing 1", [](auto& o) { o.velocity_smoothing = 1.0; }, true},
      {"smoothing above 1", [](auto& o) { o.velocity_smoothing = above(1.0); }, false},
      {"smoothing NaN", [](auto& o) { o.velocity_smoothing = kNaN; }, false},
  };
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits the valid defaults, so only the edited field decides acceptance.
    KavorTrackingOptions o = tracking_options();
    c.edit(o);
    char error[64] = "junk";
    KavorTracker* tracker = kavor_tracker_create(&o, error, sizeof error);
    EXPECT_EQ(tracker != nullptr, c.accepted);
    // The "junk" preset shows that the buffer is cleared on success as well as filled on refusal.
    EXPECT_STREQ(error, c.accepted ? "" : "Invalid tracking options");
    // Refused cases pass a null tracker here, which destroy accepts.
    kavor_tracker_destroy(tracker);
  }
  char error[64] = "junk";
  // Null options give the same message as out-of-range ones.
  EXPECT_EQ(kavor_tracker_create(nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "Invalid tracking options");
}

struct PredictCase {
  const char* name;
  bool null_tracker;
  bool null_out;
  double time_s;
  double max_age_s;
};

// A prediction time must be finite, non-negative and later than the last update; the age limit
// must lie in (0, max_missing_s].
TEST(TrackerPredict, RefusesBadArgumentsAndChangesNothing) {
  TrackerPtr tracker = make_tracker(tracking_options());
  // The update at 5.0 makes 5.0 and 4.0 non-increasing prediction times.
  ASSERT_EQ(update(tracker.get(), 5.0, {{0, 0, 0}}).status, 0);
  const TrackerState before(*tracker);
  const std::vector<PredictCase> cases = {
      {"null tracker", true, false, 6.0, 0.5},
      {"null out", false, true, 6.0, 0.5},
      {"time NaN", false, false, kNaN, 0.5},
      {"time infinite", false, false, kInf, 0.5},
      {"time negative", false, false, -1.0, 0.5},
      {"time at the last update", false, false, 5.0, 0.5},
      {"time before the last update", false, false, 4.0, 0.5},
      {"age 0", false, false, 6.0, 0.0},
      {"age negative", false, false, 6.0, -0.25},
      {"age NaN", false, false, 6.0, kNaN},
      {"age infinite", false, false, 6.0, kInf},
      {"age above the missing limit", false, false, 6.0, above(0.5)},
  };
  for (const PredictCase& c : cases) {
    SCOPED_TRACE(c.name);
    KavorPredictions out;
    std::memset(&out, 0xA5, sizeof out);
    char error[64] = "junk";
    const int status = kavor_tracker_predict(c.null_tracker ? nullptr : tracker.get(), c.time_s, c.max_age_s,
                                             c.null_out ? nullptr : &out, error, sizeof error);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(error, "Invalid prediction time or age limit");
    if (!c.null_out) {
      // A refusal zeroes only the count; every byte from reserved onward keeps the fill pattern.
      EXPECT_EQ(out.prediction_count, 0u);
      EXPECT_TRUE(untouched(&out.reserved, sizeof out - offsetof(KavorPredictions, reserved)));
    }
    EXPECT_TRUE(TrackerState(*tracker) == before);
  }
  KavorPredictions out;
  char error[64] = "junk";
  // Any time after the last update is accepted, however close.
  EXPECT_EQ(kavor_tracker_predict(tracker.get(), 5.0001, 0.5, &out, error, sizeof error), 0);
  EXPECT_STREQ(error, "");

  TrackerPtr fresh = make_tracker(tracking_options());
  // A fresh tracker accepts time 0 and overwrites the preset count with zero.
  out.prediction_count = 7;
  EXPECT_EQ(kavor_tracker_predict(fresh.get(), 0.0, 0.5, &out, error, sizeof error), 0);
  EXPECT_EQ(out.prediction_count, 0u);
}

struct UpdateCase {
  const char* name;
  std::function<void(KavorTrackingInput&)> edit;
  const char* message;  // null: accepted
  bool null_tracker = false;
  bool null_input = false;
};

// Null tracker or input, a wrong version, too many points and bad times all give the time message;
// only coordinate checks have their own.
TEST(TrackerUpdate, RefusesBadCallsAndLeavesEverythingAsItWas) {
  constexpr const char* kTime = "Invalid or non-increasing exposure time";
  constexpr const char* kCoordinates = "Invalid tracking coordinates";
  const double big = 1e6;
  const std::vector<UpdateCase> cases = {
      {"null tracker", [](auto&) {}, kTime, true, false},
      {"null input", [](auto&) {}, kTime, false, true},
      {"abi 0", [](auto& in) { in.abi_version = 0; }, kTime},
      {"abi 2", [](auto& in) { in.abi_version = 2; }, kTime},
      {"1025 points", [](auto& in) { in.point_count = 1025; }, kTime},
      {"time NaN", [](auto& in) { in.exposure_time_s = kNaN; }, kTime},
      {"time infinite", [](auto& in) { in.exposure_time_s = kInf; }, kTime},
      {"time negative", [](auto& in) { in.exposure_time_s = -1.0; }, kTime},
      {"time of the last update", [](auto& in) { in.exposure_time_s = 1.0; }, kTime},
      {"time before the last update", [](auto& in) { in.exposure_time_s = 0.5; }, kTime},
      {"x NaN", [](auto& in) { in.points[0][0] = kNaN; }, kCoordinates},
      {"y infinite", [](auto& in) { in.points[1][1] = -kInf; }, kCoordinates},
      {"z above 1e6", [=](auto& in) { in.points[1][2] = above(big); }, kCoordinates},
      {"x below -1e6", [=](auto& in) { in.points[0][0] = -above(big); }, kCoordinates},
      {"coordinates of exactly 1e6", [=](auto& in) {
         in.points[0][0] = big;
         in.points[1][2] = -big;
       }, nullptr},
      {"entries beyond the count are not read", [](auto& in) { in.points[2][0] = kNaN; }, nullptr},
      {"1024 points", [](auto& in) {  // in pairs within the margin, so none is born
         in.point_count = 1024;
         // Pairs lie 0.0625 apart, within the 0.125 margin, with 2 m between pairs; every point is
         // farther from the track at (5, 5, 5) than its reach of 4.25, so all crowd and none is
         // born.
         for (int j = 0; j < 1024; ++j) in.points[j][0] = 2.0 * (j / 2) + 0.0625 * (j % 2);
       }, nullptr},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerPtr tracker = make_tracker(tracking_options());
    // The track at time 1.0 makes the cases with times 1.0 and 0.5 non-increasing.
    ASSERT_EQ(update(tracker.get(), 1.0, {{5, 5, 5}}).status, 0);
    const TrackerState before(*tracker);
    // Times are relative to the seeded track: the default input at 2.0 holds two points 10 m
    // apart.
    auto input = tracking_input(2.0, {{0, 0, 0}, {10, 0, 0}});
    c.edit(*input);
    auto out = std::make_unique<KavorTrackingOutput>();
    std::memset(out.get(), 0xA5, sizeof *out);
    char error[64] = "junk";
    const int status = kavor_tracker_update(c.null_tracker ? nullptr : tracker.get(),
                                            c.null_input ? nullptr : input.get(), out.get(), error, sizeof error);
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0) << error;
      EXPECT_STREQ(error, "");
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(error, c.message);
    // A refusal leaves the point entries untouched and the tracker state unchanged.
    expect_zero_header(*out);
    EXPECT_TRUE(untouched(out->points, sizeof out->points));
    EXPECT_TRUE(TrackerState(*tracker) == before);
  }
  TrackerPtr tracker = make_tracker(tracking_options());
  char error[64] = "junk";
  // A null output record is refused with the time message.
  EXPECT_EQ(kavor_tracker_update(tracker.get(), tracking_input(1.0, {}).get(), nullptr, error, sizeof error), 1);
  EXPECT_STREQ(error, kTime);
}

TEST(TrackerUpdate, MessagesAreTruncatedOrSkippedWithTheBuffer) {
  // A ten-byte buffer holds nine characters of the message and a terminator.
  char small[10];
  EXPECT_EQ(kavor_tracker_update(nullptr, nullptr, nullptr, small, sizeof small), 1);
  EXPECT_STREQ(small, "Invalid o");
  char untouched_buffer[4] = "abc";
  // A zero size leaves the buffer unwritten.
  EXPECT_EQ(kavor_tracker_update(nullptr, nullptr, nullptr, untouched_buffer, 0), 1);
  EXPECT_STREQ(untouched_buffer, "abc");
  // A null buffer is skipped even with a nonzero size.
  EXPECT_EQ(kavor_tracker_update(nullptr, nullptr, nullptr, nullptr, 16), 1);
  KavorPredictions out;
  EXPECT_EQ(kavor_tracker_predict(nullptr, 1.0, 0.5, &out, nullptr, 0), 1);
}

// ---- Births, matches and retirement ---------------------------------------------------------

TEST(TrackerUpdate, BirthsTakeIdsInXYZOrderAndZeroTheRestOfTheRecord) {
  // Sorted by x, then y, then z: (-1,5,5), (0,0,0), (0,0,1), (0,1,0), (2,0,0), so ids 1 to 5 go to
  // input points 2, 3, 1, 0 and 4; every pair is at least 1 m apart, beyond the margin.
  TrackerPtr tracker = make_tracker(tracking_options());
  const auto r = update(tracker.get(), 0.0, {{0, 1, 0}, {0, 0, 1}, {-1, 5, 5}, {0, 0, 0}, {2, 0, 0}});
  expect_header(r, 5, 5, 0, 0);
  expect_point(r, 2, 1, KAVOR_TRACKING_NEW);
  expect_point(r, 3, 2, KAVOR_TRACKING_NEW);
  expect_point(r, 1, 3, KAVOR_TRACKING_NEW);
  expect_point(r, 0, 4, KAVOR_TRACKING_NEW);
  expect_point(r, 4, 5, KAVOR_TRACKING_NEW);
  // Entries past the five points are all zero bytes.
  const std::vector<unsigned char> zeros(sizeof(KavorTrackedPoint) * (KAVOR_MAX_OUTPUT_POINTS - 5), 0);
  EXPECT_EQ(std::memcmp(&r.out->points[5], zeros.data(), zeros.size()), 0);
  EXPECT_EQ(tracker->rep.next_id, 6u);
  for (size_t k = 0; k < tracker->rep.tracks.size(); ++k) EXPECT_EQ(tracker->rep.tracks[k].id, k + 1);
}

TEST(TrackerUpdate, EmptyUpdateMissesEveryTrackAndAdvancesTime) {
  // Both tracks are born at 1.0 and missed at 1.25, only 0.25 old, so none is retired.
  TrackerPtr tracker = make_tracker(tracking_options());
  ASSERT_EQ(update(tracker.get(), 1.0, {{0, 0, 0}, {3, 0, 0}}).status, 0);
  expect_header(update(tracker.get(), 1.25, {}), 0, 2, 2, 0);
  for (const kavor::Track& t : tracker->rep.tracks) {
    EXPECT_EQ(t.missing, 1);
    EXPECT_EQ(t.consecutive_hits, 0u);
  }
  // The empty update still advanced the time, so repeating it is refused.
  const auto repeat = update(tracker.get(), 1.25, {});
  EXPECT_EQ(repeat.status, 1);
  EXPECT_EQ(repeat.message, "Invalid or non-increasing exposure time");
}

// A track born, matched twice (predicted), missed (not predicted), reacquired (needs three hits
// again), with the prediction P + V dt checked to the bit.
TEST(TrackerUpdate, MatchedAndReacquiredTracksThroughPrediction) {
  // The track moves at 1 m/s along x; predictions need three hits and a track seen in the latest
  // update.
  TrackerPtr tracker = make_tracker(tracking_options());
  KavorPredictions predictions;
  const auto predict = [&](double t, double age) {
    EXPECT_EQ(kavor_tracker_predict(tracker.get(), t, age, &predictions, nullptr, 0), 0);
    return predictions.prediction_count;
  };
  struct Step {
    double t;
    std::vector<Point3> points;
    uint32_t status;  // of point 0, 0 for an empty exposure
    uint32_t hits;
    uint32_t predicted;  // predictions a quarter second later
  };
  // Each row gives the time, the points, point 0's status, the hits after the update and the count
  // predicted a quarter second later.
  const std::vector<Step> steps = {
      {1.0, {{0, 0, 0}}, KAVOR_TRACKING_NEW, 1, 0},
      {1.25, {{0.25, 0, 0}}, KAVOR_TRACKING_MATCHED, 2, 0},
      {1.5, {{0.5, 0, 0}}, KAVOR_TRACKING_MATCHED, 3, 1},
      {1.75, {}, 0, 0, 0},
      {2.0, {{1.0, 0, 0}}, KAVOR_TRACKING_REACQUIRED, 1, 0},  // age exactly max_missing_s
      {2.25, {{1.25, 0, 0}}, KAVOR_TRACKING_MATCHED, 2, 0},
      {2.5, {{1.5, 0, 0}}, KAVOR_TRACKING_MATCHED, 3, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.t);
    const auto r = update(tracker.get(), s.t, s.points);
    expect_header(r, static_cast<uint32_t>(s.points.size()), 1, s.points.empty() ? 1 : 0, 0);
    if (!s.points.empty()) expect_point(r, 0, 1, s.status);
    ASSERT_EQ(tracker->rep.tracks.size(), 1u);
    EXPECT_EQ(tracker->rep.tracks[0].consecutive_hits, s.hits);
    EXPECT_EQ(predict(s.t + 0.25, 0.25), s.predicted);  // an age equal to the limit is predicted
  }
  EXPECT_EQ(predictions.predictions[0].track_id, 1u);
  // The last update set velocity (1.5 - 1.25) / 0.25 = 1, so P + V dt is 1.5 + 1 * 0.25 = 1.75
  // exactly.
  EXPECT_EQ(predictions.predictions[0].xyz_m[0], 1.75);
  // The track is 0.25 old at 2.75, beyond an age limit of 0.125.
  EXPECT_EQ(predict(2.75, 0.125), 0u);
}

// At 1.75 only track 1 has three hits; b and c, born at 1.25 and 1.5, reach three by 2.0.
TEST(TrackerPredict, FollowsTrackOrderAndSkipsYoungTracks) {
  TrackerPtr tracker = make_tracker(tracking_options());
  const Point3 a{0, 0, 0}, b{5, 0, 0}, c{-5, 0, 0};
  ASSERT_EQ(update(tracker.get(), 1.0, {a}).status, 0);
  ASSERT_EQ(update(tracker.get(), 1.25, {b, a}).status, 0);
  ASSERT_EQ(update(tracker.get(), 1.5, {c, b, a}).status, 0);
  KavorPredictions out;
  ASSERT_EQ(kavor_tracker_predict(tracker.get(), 1.75, 0.5, &out, nullptr, 0), 0);
  ASSERT_EQ(out.prediction_count, 1u);
  EXPECT_EQ(out.predictions[0].track_id, 1u);
  // Input order changes from step to step, yet predictions follow track order.
  ASSERT_EQ(update(tracker.get(), 1.75, {c, a, b}).status, 0);
  ASSERT_EQ(update(tracker.get(), 2.0, {a, b, c}).status, 0);
  ASSERT_EQ(kavor_tracker_predict(tracker.get(), 2.125, 0.5, &out, nullptr, 0), 0);
  ASSERT_EQ(out.prediction_count, 3u);
  const uint64_t expected_ids[] = {1, 2, 3};  // born in this order; c lies lowest in x
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.predictions[i].track_id, expected_ids[i]);
  // c never moved, so its velocity is zero and its prediction stays at -5.
  EXPECT_EQ(out.predictions[2].xyz_m[0], -5.0);
}

TEST(TrackerUpdate, VelocityIsMeasuredSmoothedAndCappedAtTheSpeedLimit) {
  {  // below the limit: D / dt; then smoothing with w = 1/2
    KavorTrackingOptions o = tracking_options();
    o.velocity_smoothing = 0.5;
    TrackerPtr tracker = make_tracker(o);
    ASSERT_EQ(update(tracker.get(), 0.0, {{0, 0, 0}}).status, 0);
    // 0.125 / 0.25 gives 0.5 m/s, and 0.125 / 4 is below dt, so the speed cap does not apply.
    ASSERT_EQ(update(tracker.get(), 0.25, {{0.125, 0, 0}}).status, 0);
    EXPECT_EQ(tracker->rep.tracks[0].velocity[0], 0.5);  // first estimate replaces, unsmoothed
    // Predicted at 0.125 + 0.5 * 0.25 = 0.25, so 0.375 lies 0.125 away, inside the gate of 0.25;
    // the new estimate is 0.25 / 0.25 = 1.
    const auto r = update(tracker.get(), 0.5, {{0.375, 0, 0}});
    expect_point(r, 0, 1, KAVOR_TRACKING_MATCHED);
    EXPECT_EQ(tracker->rep.tracks[0].velocity[0], 0.5 * 1.0 + 0.5 * 0.5);
  }
  {  // a jump faster than the limit gives exactly the limit along the jump
    KavorTrackingOptions o = tracking_options();
    o.max_speed_m_s = 1.0;  // reach after 1/4 s: 0.5 m
    TrackerPtr tracker = make_tracker(o);
    ASSERT_EQ(update(tracker.get(), 0.0, {{0, 0, 0}}).status, 0);
    // The jump's length is sqrt(0.1), about 0.316, within the 0.5 reach but above s dt = 0.25, so
    // the velocity is divided by the length.
    const Point3 p{0.24, 0.18, 0.1};
    expect_point(update(tracker.get(), 0.25, {p}), 0, 1, KAVOR_TRACKING_MATCHED);
    const double* v = tracker->rep.tracks[0].velocity;
    const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.0, 1e-15);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(v[c], p[c] / length, 1e-15);
  }
}

TEST(TrackerUpdate, RetiresTracksOlderThanTheMissingLimitOnly) {
  TrackerPtr tracker = make_tracker(tracking_options());  // max_missing_s 0.5
  ASSERT_EQ(update(tracker.get(), 1.0, {{0, 0, 0}}).status, 0);
  // The missing track is exactly max_missing_s old, which is still kept.
  expect_header(update(tracker.get(), 1.5, {}), 0, 1, 1, 0);  // exactly 0.5 old: kept
  // Retired before matching: the point at its old place starts a new track with a new id.
  const auto r = update(tracker.get(), 2.0, {{0, 0, 0}});
  expect_header(r, 1, 1, 0, 1);
  expect_point(r, 0, 2, KAVOR_TRACKING_NEW);

  TrackerPtr other = make_tracker(tracking_options());
  ASSERT_EQ(update(other.get(), 1.0, {{0, 0, 0}}).status, 0);
  // Just past the limit the track is retired, leaving no active or missing tracks.
  expect_header(update(other.get(), above(1.5), {}), 0, 0, 0, 1);
}

struct GateCase {
  const char* name;
  double max_speed;
  double max_acceleration;
  double x;         // of the point at t = 1/2, after the track moved 0 -> 1/4 at 1 m/s
  uint32_t status;  // NEW: not a candidate, so it starts a track of its own
};

// The track is born at 0 and reaches 0.25 at 0.25, giving 1 m/s and a prediction of 0.5 at 0.5.
// With s 4 and a 0 the gate is 0.25 around 0.5, so [0.25, 0.75]; with a 2 it widens to 0.25 +
// 0.0625 = 0.3125, up to 0.8125. With s 1 and a 8, the reach 0.25 + 0.25 around the last position
// binds at 0.75.
TEST(TrackerUpdate, BothGatesAreInclusive) {
  const std::vector<GateCase> cases = {
      {"prediction gate g (no acceleration)", 4.0, 0.0, 0.75, KAVOR_TRACKING_MATCHED},
      {"beyond the prediction gate", 4.0, 0.0, above(0.75), KAVOR_TRACKING_NEW},
      {"prediction gate behind the prediction", 4.0, 0.0, 0.25, KAVOR_TRACKING_MATCHED},
      {"beyond the prediction gate behind it", 4.0, 0.0, 0.25 - std::ldexp(1.0, -40), KAVOR_TRACKING_NEW},
      {"prediction gate g + a dt^2 / 2", 4.0, 2.0, 0.8125, KAVOR_TRACKING_MATCHED},
      {"beyond the widened prediction gate", 4.0, 2.0, above(0.8125), KAVOR_TRACKING_NEW},
      {"reach g + s dt around the last position", 1.0, 8.0, 0.75, KAVOR_TRACKING_MATCHED},
      {"beyond the reach", 1.0, 8.0, above(0.75), KAVOR_TRACKING_NEW},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    KavorTrackingOptions o = tracking_options();
    o.max_speed_m_s = c.max_speed;
    o.max_acceleration_m_s2 = c.max_acceleration;
    TrackerPtr tracker = make_tracker(o);
    ASSERT_EQ(update(tracker.get(), 0.0, {{0, 0, 0}}).status, 0);
    ASSERT_EQ(update(tracker.get(), 0.25, {{0.25, 0, 0}}).status, 0);
    const auto r = update(tracker.get(), 0.5, {{c.x, 0, 0}});
    // A point outside both gates starts track 2.
    expect_point(r, 0, c.status == KAVOR_TRACKING_NEW ? 2 : 1, c.status);
  }
  {  // a track with only a position: both gates are g + s dt = 1.25 around it
    TrackerPtr tracker = make_tracker(tracking_options());
    ASSERT_EQ(update(tracker.get(), 0.0, {{0, 0, 0}}).status, 0);
    expect_point(update(tracker.get(), 0.25, {{0, 1.25, 0}}), 0, 1, KAVOR_TRACKING_MATCHED);
  }
  {
    TrackerPtr tracker = make_tracker(tracking_options());
    ASSERT_EQ(update(tracker.get(), 0.0, {{0, 0, 0}}).status, 0);
    // above(1.25) on z is just beyond both gates, so the point starts its own track.
    expect_point(update(tracker.get(), 0.25, {{0, 0, above(1.25)}}), 0, 2, KAVOR_TRACKING_NEW);
  }
}

// ---- Association and ambiguity ----------------------------------------------------------------

struct AssociationCase {
  const char* name;
  std::vector<Point3> tracks;  // born at t = 0 (ids in x order)
  std::vector<Point3> points;  // at t = 1/4: both gates are 1.25, margin 1/8
  std::vector<std::pair<uint64_t, uint32_t>> expected;  // id and status per point
  uint32_t missing;
};

TEST(TrackerUpdate, AcceptsOnlyClearMutualNearestNeighbours) {
  // 2^-20 is exact and much larger than the rounding of these coordinates, so margin tests just
  // past the boundary remain exact.
  const double step = std::ldexp(1.0, -20);
  // First case: track 0 costs 0.375 and 0.0625, so it prefers point 1, leaving point 0 ambiguous;
  // point 1's gaps are 1 and 0.3125, both above the margin, so it matches and track 2 is missed.
  const std::vector<AssociationCase> cases = {
      {"point whose nearest track prefers another point stays ambiguous",
       {{0, 0, 0}, {1, 0, 0}},
       {{0.375, 0, 0}, {-0.0625, 0, 0}},
       {{0, KAVOR_TRACKING_AMBIGUOUS}, {1, KAVOR_TRACKING_MATCHED}},
       1},
      {"track sees two points at the same cost",
       {{0, 0, 0}},
       {{0.25, 0, 0}, {-0.25, 0, 0}},
       {{0, KAVOR_TRACKING_AMBIGUOUS}, {0, KAVOR_TRACKING_AMBIGUOUS}},
       1},
      {"track's two costs differ by exactly the margin",
       {{0, 0, 0}},
       {{0.25, 0, 0}, {0.375, 0, 0}},
       {{0, KAVOR_TRACKING_AMBIGUOUS}, {0, KAVOR_TRACKING_AMBIGUOUS}},
       1},
      {"track's two costs differ by more than the margin",
       {{0, 0, 0}},
       {{0.25, 0, 0}, {0.375 + step, 0, 0}},
       {{1, KAVOR_TRACKING_MATCHED}, {0, KAVOR_TRACKING_AMBIGUOUS}},
       0},
      {"point's two tracks differ by exactly the margin",
       {{0, 0, 0}, {1, 0, 0}},
       {{0.4375, 0, 0}},
       {{0, KAVOR_TRACKING_AMBIGUOUS}},
       2},
      {"point's two tracks differ by more than the margin",
       {{0, 0, 0}, {1, 0, 0}},
       {{0.4375 - step, 0, 0}},
       {{1, KAVOR_TRACKING_MATCHED}},
       1},
  };
  for (const AssociationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerPtr tracker = make_tracker(tracking_options());
    ASSERT_EQ(update(tracker.get(), 0.0, c.tracks).status, 0);
    const auto r = update(tracker.get(), 0.25, c.points);
    expect_header(r, static_cast<uint32_t>(c.points.size()), static_cast<uint32_t>(c.tracks.size()), c.missing, 0);
    for (size_t j = 0; j < c.expected.size(); ++j) expect_point(r, j, c.expected[j].first, c.expected[j].second);
  }
}

TEST(TrackerUpdate, UnassociatedPointsWithinTheMarginOfAnotherAreNotBorn) {
  const double step = std::ldexp(1.0, -20);
  {  // A-B and B-C within the margin, A-C beyond it: all three ambiguous; D far away is born
    TrackerPtr tracker = make_tracker(tracking_options());
    const auto r = update(tracker.get(), 0.0, {{0.25, 0, 0}, {5, 0, 0}, {0, 0, 0}, {0.125, 0, 0}});
    expect_header(r, 4, 1, 0, 0);
    expect_point(r, 0, 0, KAVOR_TRACKING_AMBIGUOUS);
    expect_point(r, 1, 1, KAVOR_TRACKING_NEW);
    expect_point(r, 2, 0, KAVOR_TRACKING_AMBIGUOUS);
    expect_point(r, 3, 0, KAVOR_TRACKING_AMBIGUOUS);
  }
  {  // just beyond the margin: both born
    TrackerPtr tracker = make_tracker(tracking_options());
    // Sorting puts (0, 0, 0) first, so input point 1 gets id 1.
    const auto r = update(tracker.get(), 0.0, {{0.125 + step, 0, 0}, {0, 0, 0}});
    expect_point(r, 0, 2, KAVOR_TRACKING_NEW);
    expect_point(r, 1, 1, KAVOR_TRACKING_NEW);
  }
  {  // the same position twice is ambiguous even with a zero margin
    KavorTrackingOptions o = tracking_options();
    o.ambiguity_margin_m = 0.0;
    TrackerPtr tracker = make_tracker(o);
    // Duplicates lie 0 apart, which is within even a zero margin.
    const auto r = update(tracker.get(), 0.0, {{1, 1, 1}, {2, 2, 2}, {1, 1, 1}});
    expect_point(r, 0, 0, KAVOR_TRACKING_AMBIGUOUS);
    expect_point(r, 1, 1, KAVOR_TRACKING_NEW);
    expect_point(r, 2, 0, KAVOR_TRACKING_AMBIGUOUS);
  }
}

// ---- Capacity and failures ------------------------------------------------------------------

std::vector<Point3> grid(int count) {
  std::vector<Point3> points;
  // A 16 by 16 grid with 2 m spacing, farther apart than any gate these options give, so each
  // point can only be its own track's candidate.
  for (int i = 0; i < count; ++i) points.push_back({2.0 * (i % 16), 2.0 * (i / 16), 1.0});
  return points;
}

TEST(TrackerUpdate, HoldsAtMost256TracksAndFailsWithoutChange) {
  const Point3 stranger{100, 100, 100};
  {
    TrackerPtr tracker = make_tracker(tracking_options());
    // 257 births on a fresh tracker exceed the limit at once.
    std::vector<Point3> too_many = grid(256);
    too_many.push_back(stranger);
    const auto r = update(tracker.get(), 1.0, too_many);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.message, "Active tracking capacity exceeded (256)");
  }
  TrackerPtr tracker = make_tracker(tracking_options());
  std::vector<Point3> points = grid(256);
  expect_header(update(tracker.get(), 1.0, points), 256, 256, 0, 0);

  points.push_back(stranger);
  const TrackerState before(*tracker);
  // 256 matched tracks plus one birth needs 257 slots, so the update fails.
  const auto full = update(tracker.get(), 1.25, points);
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.message, "Active tracking capacity exceeded (256)");
  expect_zero_header(*full.out);
  EXPECT_TRUE(untouched(full.out->points, sizeof full.out->points));
  EXPECT_TRUE(TrackerState(*tracker) == before);

  // Missing tracks count until they are retired.
  points.pop_back();
  // Removing the stranger and the last grid point leaves 255 matches and one missing track that
  // still holds a slot.
  points.pop_back();
  expect_header(update(tracker.get(), 1.25, points), 255, 256, 1, 0);  // same time: the failure did not advance it
  points.push_back(stranger);
  // The missing track is kept at exactly 0.5 s, so the stranger's birth again needs 257 slots.
  EXPECT_EQ(update(tracker.get(), 1.5, points).status, 2);  // the missing track is exactly 0.5 old
  const auto r = update(tracker.get(), 1.625, points);      // and now 0.625: retired
  expect_header(r, 256, 256, 0, 1);
  // Ids 1 to 256 went to the grid, so the stranger, point 255 of this input, gets 257.
  expect_point(r, 255, 257, KAVOR_TRACKING_NEW);
}

TEST(TrackerUpdate, ExhaustedIdsFailWithoutChange) {
  TrackerPtr tracker = make_tracker(tracking_options());
  // The state is written directly so that only one id remains before kExhaustedTrackId.
  tracker->rep.next_id = kavor::kExhaustedTrackId - 1;
  const TrackerState before(*tracker);
  // The second birth would need the exhausted id, so neither track is created.
  const auto two = update(tracker.get(), 1.0, {{0, 0, 0}, {5, 0, 0}});
  EXPECT_EQ(two.status, 3);
  EXPECT_EQ(two.message, "Track ID exhausted");
  expect_zero_header(*two.out);
  EXPECT_TRUE(TrackerState(*tracker) == before);

  // Time 1.0 is reused because the failed update did not advance it.
  const auto one = update(tracker.get(), 1.0, {{0, 0, 0}});
  expect_point(one, 0, kavor::kExhaustedTrackId - 1, KAVOR_TRACKING_NEW);
  expect_point(update(tracker.get(), 1.25, {{0, 0, 0}}), 0, kavor::kExhaustedTrackId - 1, KAVOR_TRACKING_MATCHED);
  // Matching needs no new id, but the birth at (5, 0, 0) fails again.
  EXPECT_EQ(update(tracker.get(), 1.5, {{0, 0, 0}, {5, 0, 0}}).status, 3);
}

TEST(TrackerReset, StartsIdsAndTimeAfresh) {
  TrackerPtr tracker = make_tracker(tracking_options());
  ASSERT_EQ(update(tracker.get(), 3.0, {{0, 0, 0}, {5, 0, 0}}).status, 0);
  // Reset drops the tracks, restarts ids at 1 and forgets the last update time, so time 0.0 after
  // 3.0 is accepted.
  kavor_tracker_reset(tracker.get());
  EXPECT_TRUE(tracker->rep.tracks.empty());
  const auto r = update(tracker.get(), 0.0, {{5, 0, 0}});
  expect_header(r, 1, 1, 0, 0);
  expect_point(r, 0, 1, KAVOR_TRACKING_NEW);
  // The options set at creation survive the reset.
  EXPECT_EQ(tracker->rep.options.gate_radius_m, 0.25);
  // Both calls accept a null tracker.
  kavor_tracker_reset(nullptr);
  kavor_tracker_destroy(nullptr);
}

}  // namespace
}  // namespace kavor_test
