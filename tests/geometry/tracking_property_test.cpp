// Property test of the tracker update: a few hundred markers on smooth paths, with gaps, close
// passes, clutter, duplicates and bursts beyond capacity, run through the library and through a
// naive transcription of the update (every pair visited in order, the literal ambiguity test). The
// two must agree record for record and bit for bit, and the tracker's invariants must hold after
// every update.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "geometry/tracking_fixture.h"

namespace kavor_test {
namespace {

// Infinity seeds both costs in NaiveBest so any finite cost beats them, and seeds last_update_s so
// the first update passes the time check for any finite non-negative time.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Naive transcription of the update ------------------------------------------------------

double naive_distance(const double* a, const double* b) {
  // Each difference is divided by the largest absolute component before squaring, so the squares
  // cannot overflow or underflow; for (3, 4, 0), m is 4 and the result is 4 * sqrt(0.5625 + 1) =
  // 5.
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  double m = std::fabs(x);
  if (std::fabs(y) > m) m = std::fabs(y);
  if (std::fabs(z) > m) m = std::fabs(z);
  // All three differences are zero here, which would otherwise divide zero by zero.
  if (m == 0.0) return 0.0;
  return m * std::sqrt((x / m) * (x / m) + (y / m) * (y / m) + (z / m) * (z / m));
}

// Keeps the lowest and second-lowest cost seen, and the index that gave the lowest; both costs
// stay infinite until a candidate is visited.
struct NaiveBest {
  double best = kInf;
  double second = kInf;
  int index = -1;
  void visit(double cost, int i) {
    // The comparison is strict, so a cost equal to the best becomes the second and the first
    // visitor keeps the index; two equal costs give a gap of zero, which never exceeds the margin.
    if (cost < best) {
      second = best;
      best = cost;
      index = i;
    } else if (cost < second) {
      second = cost;
    }
  }
};

// Track lists are always in ascending id order (checked among the invariants).
std::vector<kavor::Track>::const_iterator find_track(const std::vector<kavor::Track>& tracks, uint64_t id) {
  // This binary search depends on the ascending id order; it returns end when no track has the id.
  const auto k = std::lower_bound(tracks.begin(), tracks.end(), id,
                                  [](const kavor::Track& track, uint64_t value) { return track.id < value; });
  return k != tracks.end() && k->id == id ? k : tracks.end();
}

// Mirrors the tracker's mutable state; the test builds it with the same starting values a freshly
// created tracker holds.
struct NaiveTracker {
  KavorTrackingOptions o;
  std::vector<kavor::Track> tracks;
  uint64_t next_id = 1;
  double last_update_s = -kInf;

  // Returns 1 for refused input, 2 when capacity would be exceeded, 3 when ids run out, and 0 on
  // success; the members are assigned only at the end, so every failure leaves the state as it
  // was.
  int update(const KavorTrackingInput& in, KavorTrackingOutput& out) {
    const double t = in.exposure_time_s;
    // The header is zeroed before any check, so a refusal leaves zero counts while the point
    // entries keep whatever bytes they held.
    out.point_count = out.active_tracks = out.missing_tracks = out.retired_tracks = 0;
    if (in.abi_version != 1 || in.point_count > 1024 || !std::isfinite(t) || t < 0 || t <= last_update_s) return 1;
    const int n = static_cast<int>(in.point_count);
    for (int j = 0; j < n; ++j) {
      for (int c = 0; c < 3; ++c) {
        // Only the first point_count entries are read; anything beyond the count is ignored.
        if (!std::isfinite(in.points[j][c]) || std::fabs(in.points[j][c]) > 1e6) return 1;
      }
    }
    std::vector<kavor::Track> work;
    for (const kavor::Track& k : tracks) {
      // Retirement comes before matching, and a track exactly max_missing_s old is kept.
      if (!(t - k.last_time_s > o.max_missing_s)) work.push_back(k);
    }
    const uint32_t retired = static_cast<uint32_t>(tracks.size() - work.size());
    const size_t kept = work.size();
    std::vector<std::array<double, 3>> q(kept);
    std::vector<double> reach(kept), gate(kept), dt(kept);
    for (size_t k = 0; k < kept; ++k) {
      dt[k] = t - work[k].last_time_s;
      for (int c = 0; c < 3; ++c) {
        // Only tracks in motion state 2 carry a velocity to extrapolate; a state-1 track is
        // predicted at its last position.
        q[k][c] = work[k].motion_state == 2 ? work[k].position[c] + work[k].velocity[c] * dt[k] : work[k].position[c];
      }
      // Reach is g + s dt around the last position; with g 0.25, s 4 and dt 0.25 it is 1.25.
      reach[k] = o.gate_radius_m + o.max_speed_m_s * dt[k];
      // A state-2 track uses the smaller of the reach and g + a dt^2 / 2 around its prediction;
      // with zero acceleration that is just g.
      gate[k] = work[k].motion_state == 2
                    ? std::min(reach[k], o.gate_radius_m + 0.5 * o.max_acceleration_m_s2 * (dt[k] * dt[k]))
                    : reach[k];
    }
    // tb holds each track's best points and pb each point's best tracks. Tracks are visited in
    // list order and points in input order, so a tie goes to the lower index.
    std::vector<NaiveBest> tb(kept), pb(n);
    for (size_t k = 0; k < kept; ++k) {
      for (int j = 0; j < n; ++j) {
        const double cost = naive_distance(q[k].data(), in.points[j]);
        // A candidate must pass both the prediction gate and the reach around the last position,
        // and both tests are inclusive.
        if (cost <= gate[k] && naive_distance(work[k].position, in.points[j]) <= reach[k]) {
          tb[k].visit(cost, j);
          pb[j].visit(cost, static_cast<int>(k));
        }
      }
    }
    // The record is built zeroed, so points that are never given a status and all entries past the
    // count stay zero; it reaches out only on success.
    KavorTrackingOutput result{};
    // Every surviving track starts as missing and is cleared only when a point is matched to it.
    for (kavor::Track& k : work) k.missing = 1;
    const double m = o.ambiguity_margin_m;
    for (int j = 0; j < n; ++j) {
      const int k = pb[j].index;
      if (k < 0) continue;
      // A point is matched only when it and its nearest track choose each other and both runner-up
      // gaps exceed the margin; a gap equal to the margin is ambiguous, and a lone candidate has
      // an infinite gap.
      if (tb[k].index != j || pb[j].second - pb[j].best <= m || tb[k].second - tb[k].best <= m) {
        result.points[j].tracking_status = 4;
        continue;
      }
      kavor::Track& tr = work[k];
      const double* p = in.points[j];
      const double len = naive_distance(tr.position, p);
      // The denominator caps the speed at s. With s 1, dt 0.25 and a jump of 0.5 it is max(0.5,
      // 0.25) = 0.5, so the speed is exactly 1 along the jump.
      const double denominator = std::max(len / o.max_speed_m_s, dt[k]);
      for (int c = 0; c < 3; ++c) {
        const double u = (p[c] - tr.position[c]) / denominator;
        // The first estimate for a state-1 track replaces the zero velocity; later estimates are
        // blended with weight velocity_smoothing.
        tr.velocity[c] = tr.motion_state == 1 ? u : o.velocity_smoothing * u + (1 - o.velocity_smoothing) * tr.velocity[c];
        tr.position[c] = p[c];
      }
      tr.motion_state = 2;
      tr.missing = 0;
      tr.last_time_s = t;
      // Whether the track was missing in the previous state decides between reacquired, which
      // restarts the hits at one, and matched.
      const auto before = find_track(tracks, tr.id);
      if (before->missing == 1) {
        result.points[j].tracking_status = 3;
        tr.consecutive_hits = 1;
      } else {
        result.points[j].tracking_status = 2;
        // The hit count is capped at three, the count predict() requires.
        tr.consecutive_hits = std::min(tr.consecutive_hits + 1, 3u);
      }
      result.points[j].track_id = tr.id;
    }
    std::vector<int> unassociated;
    // Only points with no candidate track may be born; ambiguous candidates were already given
    // status 4.
    for (int j = 0; j < n; ++j) {
      if (pb[j].index < 0) unassociated.push_back(j);
    }
    // Sorting by x, then y, then z assigns ids in coordinate order, independent of the input
    // order.
    std::stable_sort(unassociated.begin(), unassociated.end(), [&](int a, int b) {
      return std::lexicographical_compare(in.points[a], in.points[a] + 3, in.points[b], in.points[b] + 3);
    });
    std::vector<int> births;
    for (int a : unassociated) {
      bool crowded = false;
      // Each pair is checked directly, so a point is crowded when any other unassociated point
      // lies within the margin, inclusive; exact duplicates are crowded even with a zero margin.
      for (int b : unassociated) crowded = crowded || (a != b && naive_distance(in.points[a], in.points[b]) <= m);
      if (crowded) {
        result.points[a].tracking_status = 4;
      } else {
        births.push_back(a);
      }
    }
    // Missing tracks that survived retirement count against the 256 limit alongside the births.
    if (kept + births.size() > 256) return 2;
    uint64_t id = next_id;
    for (int a : births) {
      // Hitting the largest id refuses the whole update, and births already made are discarded
      // with work.
      if (id == std::numeric_limits<uint64_t>::max()) return 3;
      kavor::Track tr;
      tr.id = id++;
      std::memcpy(tr.position, in.points[a], sizeof tr.position);
      tr.last_time_s = t;
      tr.motion_state = 1;
      tr.missing = 0;
      tr.consecutive_hits = 1;
      work.push_back(tr);
      result.points[a].track_id = tr.id;
      result.points[a].tracking_status = 1;
    }
    // A track still missing after matching loses its run of hits.
    for (kavor::Track& k : work) {
      if (k.missing == 1) {
        k.consecutive_hits = 0;
        ++result.missing_tracks;
      }
    }
    result.point_count = in.point_count;
    result.active_tracks = static_cast<uint32_t>(work.size());
    result.retired_tracks = retired;
    tracks = work;
    next_id = id;
    last_update_s = t;
    std::memcpy(&out, &result, sizeof out);
    return 0;
  }

  // Reports only tracks seen in the latest update with three consecutive hits and an age within
  // max_age_s, as P + V dt in track order; it checks no arguments.
  uint32_t predict(double time_s, double max_age_s, KavorPredictions& out) const {
    uint32_t count = 0;
    for (const kavor::Track& k : tracks) {
      const double dt = time_s - k.last_time_s;
      if (k.missing == 1 || k.consecutive_hits < 3 || dt > max_age_s) continue;
      out.predictions[count].track_id = k.id;
      for (int c = 0; c < 3; ++c) out.predictions[count].xyz_m[c] = k.position[c] + k.velocity[c] * dt;
      ++count;
    }
    return count;
  }
};

// ---- Scene ----------------------------------------------------------------------------------

// A marker moving on a smooth periodic path, sometimes hidden for a run of exposures.
struct Marker {
  // Per-axis parameters of the sine path at().
  double centre[3], amplitude[3], omega[3], phase[3];
  int hidden = 0;

  Point3 at(double t) const {
    Point3 p;
    // Each axis moves independently: centre plus amplitude times sin(omega t + phase).
    for (int c = 0; c < 3; ++c) p[c] = centre[c] + amplitude[c] * std::sin(omega[c] * t + phase[c]);
    return p;
  }
};

std::vector<Marker> make_markers(int count, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> centre(-1.5, 1.5), amplitude(0.0, 0.3), omega(0.5, 4.0),
      phase(0.0, 6.283185307179586), offset(-0.01, 0.01);
  std::vector<Marker> markers(count);
  for (Marker& m : markers) {
    for (int c = 0; c < 3; ++c) {
      m.centre[c] = centre(rng);
      m.amplitude[c] = amplitude(rng);
      m.omega[c] = omega(rng);
      m.phase[c] = phase(rng);
    }
  }
  // Close passes: a partner on the same path along x, half a period apart and a few millimetres
  // off along y and z, so the two cross twice per period inside each other's gates.
  for (int i = 0; i + 1 < count / 4; i += 2) {
    Marker& partner = markers[i + 1];
    partner = markers[i];
    // Adding pi to the x phase mirrors the partner's x around the shared centre, so their x
    // positions coincide whenever the sine crosses zero.
    partner.phase[0] += 3.141592653589793;
    partner.centre[1] += offset(rng);
    partner.centre[2] += offset(rng);
  }
  return markers;
}

// ---- Invariants -----------------------------------------------------------------------------

void check_invariants(const KavorTracker& tracker, const std::vector<uint64_t>& ids_before,
                      const KavorTrackingInput& in, const KavorTrackingOutput& out) {
  // Called only after successful updates; ids_before lists the track ids held before that update.
  const double t = in.exposure_time_s;
  ASSERT_LE(tracker.rep.tracks.size(), 256u);
  ASSERT_EQ(out.active_tracks, tracker.rep.tracks.size());
  ASSERT_EQ(out.point_count, in.point_count);
  ASSERT_EQ(tracker.rep.last_update_s, t);
  uint32_t missing = 0;
  uint64_t previous_id = 0;
  for (const kavor::Track& k : tracker.rep.tracks) {
    // Survivors keep their order and births follow with new ids, so ids ascend (and are distinct).
    ASSERT_GT(k.id, previous_id);
    // Every id was handed out before, so each is below next_id.
    ASSERT_LT(k.id, tracker.rep.next_id);
    previous_id = k.id;
    ASSERT_LE(k.last_time_s, tracker.rep.last_update_s);
    ASSERT_LE(k.consecutive_hits, 3u);
    ASSERT_TRUE(k.motion_state == 1 || k.motion_state == 2);
    if (k.motion_state == 1) {
      // A track that was only born has never had a velocity estimate.
      for (double v : k.velocity) ASSERT_EQ(v, 0.0);
    }
    if (k.missing == 1) {
      ++missing;
      ASSERT_EQ(k.consecutive_hits, 0u);
      // A missing track older than max_missing_s would already have been retired.
      ASSERT_LE(t - k.last_time_s, tracker.rep.options.max_missing_s);
    } else {
      ASSERT_EQ(k.missing, 0);
      ASSERT_EQ(k.last_time_s, t);
      ASSERT_GE(k.consecutive_hits, 1u);
    }
    double speed2 = 0;
    for (double v : k.velocity) speed2 += v * v;
    // The speed cap of the update holds up to a relative rounding allowance of 1e-12.
    ASSERT_LE(std::sqrt(speed2), tracker.rep.options.max_speed_m_s * (1 + 1e-12));
  }
  ASSERT_EQ(out.missing_tracks, missing);
  // Survivors are exactly the tracks held before minus the retired ones.
  size_t survivors = 0;
  for (uint64_t id : ids_before) survivors += find_track(tracker.rep.tracks, id) != tracker.rep.tracks.end() ? 1 : 0;
  ASSERT_EQ(ids_before.size() - survivors, out.retired_tracks);
  // Every point has exactly one status; assigned ids are distinct and belong to tracks seen now.
  std::set<uint64_t> assigned;
  for (uint32_t j = 0; j < in.point_count; ++j) {
    const KavorTrackedPoint& e = out.points[j];
    ASSERT_TRUE(e.tracking_status >= 1 && e.tracking_status <= 4);
    ASSERT_EQ(e.reserved, 0u);
    // An id of zero appears exactly on ambiguous points; new, matched and reacquired points always
    // carry one.
    ASSERT_EQ(e.track_id == 0, e.tracking_status == KAVOR_TRACKING_AMBIGUOUS);
    if (e.track_id != 0) {
      ASSERT_TRUE(assigned.insert(e.track_id).second);
      const auto k = find_track(tracker.rep.tracks, e.track_id);
      ASSERT_NE(k, tracker.rep.tracks.end());
      ASSERT_EQ(k->missing, 0);
      // A point's track holds the point's coordinates bit for bit after the update.
      ASSERT_EQ(std::memcmp(k->position, in.points[j], sizeof k->position), 0);
    }
  }
  // Entries beyond the input count are zero in every byte.
  for (uint32_t j = in.point_count; j < KAVOR_MAX_OUTPUT_POINTS; ++j) {
    ASSERT_EQ(out.points[j].track_id, 0u);
    ASSERT_EQ(out.points[j].tracking_status, 0u);
    ASSERT_EQ(out.points[j].reserved, 0u);
  }
}

TEST(TrackerProperty, AgreesWithTheNaiveUpdateOnLongNoisyScenes) {
  KavorTrackingOptions o{};
  o.abi_version = 1;
  o.gate_radius_m = 0.02;
  o.max_speed_m_s = 3.0;
  o.max_acceleration_m_s2 = 60.0;
  o.max_missing_s = 0.1;
  o.ambiguity_margin_m = 0.003;
  o.velocity_smoothing = 0.7;
  TrackerPtr tracker = make_tracker(o);
  // Starts in the state a fresh tracker holds, with next id 1 and no previous update time.
  NaiveTracker naive{o, {}, 1, -kInf};

  // A fixed seed keeps every run of the scene the same.
  std::mt19937_64 rng(20240611);
  std::vector<Marker> markers = make_markers(200, rng);
  std::uniform_real_distribution<double> unit(0.0, 1.0), box(-1.8, 1.8);
  // Noise of 0.3 mm is small beside the 3 mm margin and 2 cm gate.
  std::normal_distribution<double> noise(0.0, 0.0003);
  // A hidden marker skips 1 to 25 exposures; each exposure adds 0 to 2 clutter points.
  std::uniform_int_distribution<int> gap(1, 25), clutter(0, 2);

  auto input = std::make_unique<KavorTrackingInput>();
  auto out = std::make_unique<KavorTrackingOutput>();
  auto expected = std::make_unique<KavorTrackingOutput>();
  KavorPredictions predictions, expected_predictions;
  uint32_t statuses[5] = {};
  int retired = 0, capacity_failures = 0;
  double t = 0.5;
  // The time is repeated because a refused update leaves last_update_s where it was.
  bool retry = false;  // repeat the time of a refused exposure, without the burst that broke it

  for (int step = 0; step < 2000; ++step) {
    // Usually 0.01 s; in 5 % of steps 0.02, 0.03 or 0.04 s, all within the 0.1 s missing limit.
    if (!retry) t += unit(rng) < 0.05 ? 0.01 * (2 + static_cast<int>(unit(rng) * 3)) : 0.01;
    std::vector<Point3> points;
    for (Marker& m : markers) {
      if (m.hidden > 0) {
        --m.hidden;
        continue;
      }
      // The marker is still seen in this exposure; the hiding starts with the next one.
      if (unit(rng) < 0.003) m.hidden = gap(rng);
      Point3 p = m.at(t);
      for (double& c : p) c += noise(rng);
      points.push_back(p);
    }
    for (int c = clutter(rng); c > 0; --c) points.push_back({box(rng), box(rng), box(rng) + 1.0});
    // An exact duplicate of a random point exercises the crowding rule for births.
    if (!points.empty() && unit(rng) < 0.02) points.push_back(points[static_cast<size_t>(unit(rng) * points.size())]);
    // A burst of 80 extra points with 200 markers can push kept tracks plus births past 256,
    // producing capacity failures; retries leave the burst out so the repeated time can succeed.
    if (!retry && unit(rng) < 0.01) {
      for (int c = 0; c < 80; ++c) points.push_back({box(rng), box(rng), box(rng) + 1.0});
    }
    // Shuffling keeps input order from following marker order.
    std::shuffle(points.begin(), points.end(), rng);

    input = tracking_input(t, points);
    // Both records get the same fill pattern so the byte comparison also covers bytes neither
    // update wrote.
    std::memset(out.get(), 0xA5, sizeof *out);
    std::memset(expected.get(), 0xA5, sizeof *expected);
    const std::vector<uint64_t> ids_before = [&] {
      std::vector<uint64_t> ids;
      for (const kavor::Track& k : tracker->rep.tracks) ids.push_back(k.id);
      return ids;
    }();
    const TrackerState before(*tracker);
    // A null error buffer with size zero is accepted.
    const int status = kavor_tracker_update(tracker.get(), input.get(), out.get(), nullptr, 0);
    ASSERT_EQ(status, naive.update(*input, *expected)) << "step " << step;
    ASSERT_EQ(std::memcmp(out.get(), expected.get(), sizeof *out), 0) << "step " << step;
    ASSERT_EQ(tracker->rep.next_id, naive.next_id);
    ASSERT_EQ(tracker->rep.tracks.size(), naive.tracks.size());
    for (size_t k = 0; k < naive.tracks.size(); ++k) {
      ASSERT_TRUE(same_track(tracker->rep.tracks[k], naive.tracks[k])) << "step " << step << " track " << k;
    }
    // Any failure makes the next step reuse this time.
    retry = status != 0;
    if (status != 0) {
      // The scene's only expected failure is capacity, and it must leave the state unchanged.
      ASSERT_EQ(status, 2);
      ASSERT_TRUE(TrackerState(*tracker) == before);
      ++capacity_failures;
      continue;
    }
    check_invariants(*tracker, ids_before, *input, *out);
    // An ASSERT inside check_invariants returns only from that helper, so the test stops here.
    if (HasFatalFailure()) return;
    retired += static_cast<int>(out->retired_tracks);
    // Statuses 1 to 4 index the array directly; index 0 stays unused.
    for (uint32_t j = 0; j < out->point_count; ++j) ++statuses[out->points[j].tracking_status];

    // Predicts half an exposure ahead with the largest age the options allow.
    ASSERT_EQ(kavor_tracker_predict(tracker.get(), t + 0.005, o.max_missing_s, &predictions, nullptr, 0), 0);
    const uint32_t count = naive.predict(t + 0.005, o.max_missing_s, expected_predictions);
    ASSERT_EQ(predictions.prediction_count, count);
    // Only the first count entries are compared; the rest of either record is not written by this
    // comparison's producers.
    ASSERT_EQ(std::memcmp(predictions.predictions, expected_predictions.predictions, count * sizeof(KavorPrediction)), 0);
  }
  // The scene must have exercised every outcome.
  for (int s = 1; s <= 4; ++s) EXPECT_GT(statuses[s], 0u) << "status " << s;
  // The scene must have retired tracks and hit the capacity limit at least once.
  EXPECT_GT(retired, 0);
  EXPECT_GT(capacity_failures, 0);
}

}  // namespace
}  // namespace kavor_test
