/*
 * Picks, from candidate points each built from a set of (view, detection) observations, a subset
 * in which no detection serves two points, then writes the chosen points out. select_candidates
 * buckets candidates by observation count and runs rounds from the largest size down, so points
 * seen in more views claim their detections first. Three slot-indexed arrays carry the used and
 * ambiguous state across rounds. write_points then sorts the accepted list and maps each
 * observation back to its input camera and point index through views.
 */
#include "geometry/selection.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "geometry/errors.h"

namespace kavor {
namespace {

// Flags and counts per (view, detection), indexed view * 64 + detection.
constexpr std::size_t kSlots = KAVOR_MAX_CAMERAS * KAVOR_MAX_CAMERA_DETECTIONS;
// Each (view, detection) pair with detection below KAVOR_MAX_CAMERA_DETECTIONS gets its own slot
// in the flag arrays.
std::size_t slot(const Observation& o) { return o.view * KAVOR_MAX_CAMERA_DETECTIONS + o.detection; }

// Strict lexicographic order on x, then y, then z; equal points compare false both ways, as
// std::sort requires.
bool point_less(const Candidate& a, const Candidate& b) {
  for (int k = 0; k < 3; ++k) {
    if (a.point(k) < b.point(k)) return true;
    if (b.point(k) < a.point(k)) return false;
  }
  return false;
}

}  // namespace

std::vector<Candidate> select_candidates(const CandidateMap& candidates, std::size_t view_count,
                                         std::size_t min_views, KavorOutput& output) {
  std::vector<const Candidate*> ordered;
  ordered.reserve(candidates.size());
  // Pointers into the map, taken in its key order, so the rounds see candidates in
  // ObservationsLess order; the map must outlive the call.
  for (const auto& entry : candidates) ordered.push_back(&entry.second);
  return select_candidates(ordered, view_count, min_views, output);
}

std::vector<Candidate> select_candidates(std::span<const Candidate* const> ordered, std::size_t view_count,
                                         std::size_t min_views, KavorOutput& output) {
  // Each round examines the candidates of its size, in key order.
  std::vector<std::vector<const Candidate*>> by_size(view_count + 1);
  for (const Candidate* c : ordered) {
    // Candidates with more observations than view_count fit no round and are skipped without
    // counting as ambiguous.
    if (c->observations.size() <= view_count) by_size[c->observations.size()].push_back(c);
  }
  std::vector<Candidate> accepted;
  std::array<bool, kSlots> used{};
  std::array<bool, kSlots> ambiguous{};
  std::array<std::uint32_t, kSlots> round_counts{};
  std::vector<const Candidate*> round;
  // The k > 0 bound stops the unsigned counter from wrapping when min_views is 0.
  for (std::size_t k = view_count; k >= min_views && k > 0; --k) {
    round.clear();
    for (const Candidate* candidate : by_size[k]) {
      const auto& obs = candidate->observations;
      const bool blocked = std::any_of(obs.begin(), obs.end(),
                                       [&](const Observation& o) { return used[slot(o)] || ambiguous[slot(o)]; });
      if (blocked) {
        ++output.ambiguous_candidates;
        continue;
      }
      round.push_back(candidate);
      for (const Observation& o : obs) ++round_counts[slot(o)];
    }
    // The counts are complete before the walk, so candidates of one round that share a detection
    // all drop, whatever the order.
    for (const Candidate* candidate : round) {
      const auto& obs = candidate->observations;
      const bool shared =
          std::any_of(obs.begin(), obs.end(), [&](const Observation& o) { return round_counts[slot(o)] >= 2; });
      if (shared) {
        // Example: in round 3, candidates A and B both use view 0 detection 1, so that slot counts
        // 2. Both drop, every detection of either becomes ambiguous, and
        // output.ambiguous_candidates grows by 2. A later 2-view candidate touching any of them is
        // then blocked.
        for (const Observation& o : obs) ambiguous[slot(o)] = true;
        ++output.ambiguous_candidates;
        continue;
      }
      accepted.push_back(*candidate);
      for (const Observation& o : obs) used[slot(o)] = true;
    }
    for (const Candidate* candidate : round) {
      // Zeroes only the slots this round touched, leaving round_counts all zero for the next round
      // without refilling the whole array.
      for (const Observation& o : candidate->observations) round_counts[slot(o)] = 0;
    }
  }
  return accepted;
}

void write_points(std::vector<Candidate>& accepted, std::span<const View> views, KavorOutput& output) {
  std::sort(accepted.begin(), accepted.end(), point_less);
  // Checked after sorting but before any write, so a throw leaves output untouched.
  if (accepted.size() > KAVOR_MAX_OUTPUT_POINTS) throw Limit("association output limit exceeded");
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const Candidate& c = accepted[i];
    KavorOutputPoint& p = output.points[i];
    for (int k = 0; k < 3; ++k) p.xyz_m[k] = c.point(k);
    p.reprojection_rms_px = c.reprojection_rms_px;
    p.max_ray_angle_deg = c.max_ray_angle_deg;
    // Only the first KAVOR_MAX_POINT_OBSERVATIONS observations are written, while support_count
    // reports the full number.
    const std::size_t support = std::min<std::size_t>(c.observations.size(), KAVOR_MAX_POINT_OBSERVATIONS);
    p.support_count = static_cast<std::uint32_t>(c.observations.size());
    for (std::size_t j = 0; j < support; ++j) {
      const Observation& o = c.observations[j];
      const View& view = views[o.view];
      p.observations[j].camera = view.camera;
      // Translates the per-view detection index back to the numbering of the caller's input.
      p.observations[j].point_index = view.detections[o.detection].input_index;
    }
  }
  output.point_count = static_cast<std::uint32_t>(accepted.size());
}

}  // namespace kavor
