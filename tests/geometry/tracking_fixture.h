#pragma once

// Helpers shared by the tracker tests: options, a tracker made through the export, one-call
// updates, and a snapshot of the tracker's internal state for "unchanged after a failure" checks.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "geometry/handles.h"
#include "geometry/tracking.h"
#include "kavor_geometry.h"
#include "support/handles.h"

namespace kavor_test {

using Point3 = std::array<double, 3>;

// Valid options with exactly representable values, so tests can state exact boundaries.
inline KavorTrackingOptions tracking_options() {
  KavorTrackingOptions o{};
  o.abi_version = 1;
  o.gate_radius_m = 0.25;
  o.max_speed_m_s = 4.0;
  o.max_acceleration_m_s2 = 0.0;
  o.max_missing_s = 0.5;
  o.ambiguity_margin_m = 0.125;
  o.velocity_smoothing = 1.0;
  return o;
}

inline TrackerPtr make_tracker(const KavorTrackingOptions& options) {
  char error[128] = "junk";
  TrackerPtr tracker(kavor_tracker_create(&options, error, sizeof error));
  EXPECT_NE(tracker, nullptr) << error;
  return tracker;
}

inline std::unique_ptr<KavorTrackingInput> tracking_input(double t, const std::vector<Point3>& points) {
  auto input = std::make_unique<KavorTrackingInput>();
  input->abi_version = 1;
  input->point_count = static_cast<uint32_t>(points.size());
  input->exposure_time_s = t;
  for (size_t j = 0; j < points.size(); ++j) std::memcpy(input->points[j], points[j].data(), sizeof(double) * 3);
  return input;
}

struct UpdateResult {
  int status = -1;
  std::string message;
  std::unique_ptr<KavorTrackingOutput> out;

  const KavorTrackedPoint& operator[](size_t j) const { return out->points[j]; }
};

// One update; the output record starts filled with a byte pattern so untouched bytes show.
inline UpdateResult update(KavorTracker* tracker, const KavorTrackingInput& input) {
  UpdateResult r;
  r.out = std::make_unique<KavorTrackingOutput>();
  std::memset(r.out.get(), 0xA5, sizeof(KavorTrackingOutput));
  char error[128] = "junk";
  r.status = kavor_tracker_update(tracker, &input, r.out.get(), error, sizeof error);
  r.message = error;
  return r;
}

inline UpdateResult update(KavorTracker* tracker, double t, const std::vector<Point3>& points) {
  return update(tracker, *tracking_input(t, points));
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_track(const kavor::Track& a, const kavor::Track& b) {
  for (int c = 0; c < 3; ++c) {
    if (!same_bits(a.position[c], b.position[c]) || !same_bits(a.velocity[c], b.velocity[c])) return false;
  }
  return a.id == b.id && same_bits(a.last_time_s, b.last_time_s) && a.motion_state == b.motion_state &&
         a.missing == b.missing && a.consecutive_hits == b.consecutive_hits;
}

// The whole mutable state of a tracker, for exact before/after comparisons.
struct TrackerState {
  std::vector<kavor::Track> tracks;
  uint64_t next_id = 0;
  double last_update_s = 0.0;

  explicit TrackerState(const KavorTracker& t) : tracks(t.rep.tracks), next_id(t.rep.next_id), last_update_s(t.rep.last_update_s) {}

  bool operator==(const TrackerState& o) const {
    if (tracks.size() != o.tracks.size() || next_id != o.next_id || !same_bits(last_update_s, o.last_update_s)) {
      return false;
    }
    for (size_t k = 0; k < tracks.size(); ++k) {
      if (!same_track(tracks[k], o.tracks[k])) return false;
    }
    return true;
  }
};

}  // namespace kavor_test
