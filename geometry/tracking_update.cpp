// The tracker update: retirement, constant-velocity prediction and gates, mutual nearest neighbours
// with an ambiguity margin, velocity estimation, and births of the points no track can reach.
//
// All of it runs on a working copy; the tracker and the caller's record change only at the commit,
// so a failed call leaves both as they were.
//
// Every track is compared with every point and every unassociated point with every other one, but
// through an x-sorted copy of the points: the Euclidean distance is never below the largest
// component difference, so a pair whose difference along one axis already exceeds the radius is
// decided without computing the distance, and along x such pairs form the ends of the sorted order.
// This skips no pair the plain double loop would accept, and the costs are the same bits.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "geometry/tracking.h"

namespace kavor {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

[[noreturn]] void refuse_time() { throw std::invalid_argument("Invalid or non-increasing exposure time"); }

void check_call(const Tracker* tracker, const KavorTrackingInput* input, const KavorTrackingOutput* out) {
  if (tracker == nullptr || input == nullptr || out == nullptr) refuse_time();
  if (input->abi_version != 1 || input->point_count > KAVOR_MAX_OUTPUT_POINTS) refuse_time();
  const double t = input->exposure_time_s;
  if (!std::isfinite(t) || t < 0.0 || !(t > tracker->last_update_s)) refuse_time();
  for (std::uint32_t j = 0; j < input->point_count; ++j) {
    for (double c : input->points[j]) {
      if (!std::isfinite(c) || !(std::fabs(c) <= kMaxTrackingCoordinate)) {
        throw std::invalid_argument("Invalid tracking coordinates");
      }
    }
  }
}

// Best and second-best cost offered to one track or one point. Offers may arrive in any order:
// an equal cost goes to the lower index, as when they are visited in ascending index order, and
// then also becomes the second best (so the lead is 0).
struct Choice {
  double best = kInfinity;
  double second = kInfinity;
  std::int32_t index = -1;

  void offer(double cost, std::int32_t i) {
    if (cost < best || (cost == best && i < index)) {
      second = best;
      best = cost;
      index = i;
    } else if (cost < second) {
      second = cost;
    }
  }
  // The lead over the second best is at most the margin; an unrivalled choice always leads.
  bool contested(double margin) const { return second - best <= margin; }
};

// Where a track of the working list is expected at the exposure time and how far it may be found.
struct Gate {
  double dt;             // time since the birth or last match, > 0
  double predicted[3];   // Q = P + V dt (P while the track has no velocity)
  double reach;          // R = g + s_max dt, around P
  double radius;         // G = min(R, g + a_max dt^2 / 2) around Q (R without a velocity)
};

Gate gate_of(const Track& track, double t, const KavorTrackingOptions& o) {
  Gate gate{};
  gate.dt = t - track.last_time_s;
  const bool moving = track.motion_state == kMoving;
  for (int c = 0; c < 3; ++c) {
    gate.predicted[c] = moving ? track.position[c] + track.velocity[c] * gate.dt : track.position[c];
  }
  gate.reach = o.gate_radius_m + o.max_speed_m_s * gate.dt;
  gate.radius = moving ? std::min(gate.reach, o.gate_radius_m + 0.5 * o.max_acceleration_m_s2 * (gate.dt * gate.dt))
                       : gate.reach;
  return gate;
}

struct SortedPoint {
  double xyz[3];
  std::int32_t index;  // input index
};

// Ascending by x, then y, then z; equal points by index so the order is the same everywhere.
bool sorted_before(const SortedPoint& a, const SortedPoint& b) {
  for (int c = 0; c < 3; ++c) {
    if (a.xyz[c] != b.xyz[c]) return a.xyz[c] < b.xyz[c];
  }
  return a.index < b.index;
}

std::vector<SortedPoint> sort_points(const KavorTrackingInput& input) {
  std::vector<SortedPoint> sorted(input.point_count);
  for (std::uint32_t j = 0; j < input.point_count; ++j) {
    std::memcpy(sorted[j].xyz, input.points[j], sizeof sorted[j].xyz);
    sorted[j].index = static_cast<std::int32_t>(j);
  }
  std::sort(sorted.begin(), sorted.end(), sorted_before);
  return sorted;
}

// True when some component difference exceeds the radius, so the distance does too.
bool beyond_on_an_axis(const double a[3], const double b[3], double radius) {
  return std::fabs(a[0] - b[0]) > radius || std::fabs(a[1] - b[1]) > radius || std::fabs(a[2] - b[2]) > radius;
}

// Offers every candidate pair (distance to Q at most G and to P at most R) to both sides, with the
// distance to Q as its cost. Points are x-sorted, so the points within G of Q along x are one run.
void offer_candidates(const std::vector<Track>& work, const std::vector<Gate>& gates,
                      const std::vector<SortedPoint>& sorted, std::vector<Choice>& track_choice,
                      std::vector<Choice>& point_choice) {
  for (std::size_t k = 0; k < work.size(); ++k) {
    const Gate& g = gates[k];
    const double* q = g.predicted;
    const double* p = work[k].position;
    const auto first = std::partition_point(sorted.begin(), sorted.end(), [&](const SortedPoint& s) {
      return s.xyz[0] < q[0] && q[0] - s.xyz[0] > g.radius;
    });
    const auto last = std::partition_point(first, sorted.end(), [&](const SortedPoint& s) {
      return !(s.xyz[0] > q[0] && s.xyz[0] - q[0] > g.radius);
    });
    for (auto s = first; s != last; ++s) {
      if (beyond_on_an_axis(q, s->xyz, g.radius) || beyond_on_an_axis(p, s->xyz, g.reach)) continue;
      const double cost = distance(q, s->xyz);
      if (!(cost <= g.radius) || !(distance(p, s->xyz) <= g.reach)) continue;
      track_choice[k].offer(cost, s->index);
      point_choice[static_cast<std::size_t>(s->index)].offer(cost, static_cast<std::int32_t>(k));
    }
  }
}

// Moves an accepted track to point p and estimates its velocity, capped at s_max.
void move_track(Track& track, const Gate& gate, const double p[3], double t, const KavorTrackingOptions& o) {
  double d[3];
  for (int c = 0; c < 3; ++c) d[c] = p[c] - track.position[c];
  const double n = std::max(distance(track.position, p) / o.max_speed_m_s, gate.dt);
  const double w = o.velocity_smoothing;
  for (int c = 0; c < 3; ++c) {
    const double u = d[c] / n;
    track.velocity[c] = track.motion_state == kMoving ? w * u + (1.0 - w) * track.velocity[c] : u;
    track.position[c] = p[c];
  }
  track.motion_state = kMoving;
  track.missing = 0;
  track.last_time_s = t;
}

// Marks every point of the list (x-sorted) that has another one within the margin.
std::vector<std::uint8_t> crowded_points(const std::vector<SortedPoint>& list, double margin) {
  std::vector<std::uint8_t> crowded(list.size(), 0);
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size() && list[j].xyz[0] - list[i].xyz[0] <= margin; ++j) {
      if (beyond_on_an_axis(list[i].xyz, list[j].xyz, margin)) continue;
      if (distance(list[i].xyz, list[j].xyz) <= margin) crowded[i] = crowded[j] = 1;
    }
  }
  return crowded;
}

}  // namespace

void tracker_update(Tracker* tracker, const KavorTrackingInput* input, KavorTrackingOutput* out) {
  check_call(tracker, input, out);
  const KavorTrackingOptions& o = tracker->options;
  const double t = input->exposure_time_s;
  const std::size_t n = input->point_count;
  auto result = std::make_unique<KavorTrackingOutput>();

  // Retirement: a track unmatched for longer than max_missing_s can no longer be matched.
  std::vector<Track> work;
  work.reserve(kMaxTracks);
  for (const Track& track : tracker->tracks) {
    if (!(t - track.last_time_s > o.max_missing_s)) work.push_back(track);
  }
  const std::size_t kept = work.size();

  std::vector<Gate> gates(kept);
  std::vector<std::uint8_t> was_missing(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    gates[k] = gate_of(work[k], t, o);
    was_missing[k] = work[k].missing;
  }

  const std::vector<SortedPoint> sorted = sort_points(*input);
  std::vector<Choice> track_choice(kept);
  std::vector<Choice> point_choice(n);
  offer_candidates(work, gates, sorted, track_choice, point_choice);

  // Acceptance of mutual nearest neighbours that lead their second choices by more than the margin.
  for (Track& track : work) track.missing = 1;
  for (std::size_t j = 0; j < n; ++j) {
    const Choice& pc = point_choice[j];
    if (pc.index < 0) continue;
    const auto k = static_cast<std::size_t>(pc.index);
    KavorTrackedPoint& entry = result->points[j];
    if (track_choice[k].index != static_cast<std::int32_t>(j) || pc.contested(o.ambiguity_margin_m) ||
        track_choice[k].contested(o.ambiguity_margin_m)) {
      entry.tracking_status = KAVOR_TRACKING_AMBIGUOUS;
      continue;
    }
    Track& track = work[k];
    move_track(track, gates[k], input->points[j], t, o);
    if (was_missing[k] != 0) {
      entry.tracking_status = KAVOR_TRACKING_REACQUIRED;
      track.consecutive_hits = 1;
    } else {
      entry.tracking_status = KAVOR_TRACKING_MATCHED;
      track.consecutive_hits = std::min(track.consecutive_hits + 1, 3u);
    }
    entry.track_id = track.id;
  }

  // Points no track could reach start tracks in (x, y, z) order, unless another such point is
  // within the margin: then neither is trusted to be a marker of its own.
  std::vector<SortedPoint> unassociated;
  for (const SortedPoint& s : sorted) {
    if (point_choice[static_cast<std::size_t>(s.index)].index < 0) unassociated.push_back(s);
  }
  const std::vector<std::uint8_t> crowded = crowded_points(unassociated, o.ambiguity_margin_m);
  std::size_t births = 0;
  for (std::size_t i = 0; i < unassociated.size(); ++i) {
    if (crowded[i] != 0) {
      result->points[unassociated[i].index].tracking_status = KAVOR_TRACKING_AMBIGUOUS;
    } else {
      ++births;
    }
  }
  if (kept + births > kMaxTracks) {
    throw TrackingCapacity("Active tracking capacity exceeded (" + std::to_string(kMaxTracks) + ")");
  }

  std::uint64_t next_id = tracker->next_id;
  for (std::size_t i = 0; i < unassociated.size(); ++i) {
    if (crowded[i] != 0) continue;
    if (next_id == kExhaustedTrackId) throw std::runtime_error("Track ID exhausted");
    Track track;
    track.id = next_id++;
    std::memcpy(track.position, unassociated[i].xyz, sizeof track.position);
    track.last_time_s = t;
    track.motion_state = kPositionOnly;
    track.missing = 0;
    track.consecutive_hits = 1;
    work.push_back(track);
    KavorTrackedPoint& entry = result->points[unassociated[i].index];
    entry.track_id = track.id;
    entry.tracking_status = KAVOR_TRACKING_NEW;
  }

  // Commit: nothing below can fail.
  std::uint32_t missing = 0;
  for (Track& track : work) {
    if (track.missing != 0) {
      track.consecutive_hits = 0;
      ++missing;
    }
  }
  result->point_count = input->point_count;
  result->active_tracks = static_cast<std::uint32_t>(work.size());
  result->missing_tracks = missing;
  result->retired_tracks = static_cast<std::uint32_t>(tracker->tracks.size() - kept);
  tracker->tracks = std::move(work);
  tracker->next_id = next_id;
  tracker->last_update_s = t;
  std::memcpy(out, result.get(), sizeof *out);
}

}  // namespace kavor
