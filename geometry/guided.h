#pragma once

// The guided steps of the association search: predicted points (priors) are confirmed directly in
// the images before the epipolar seeding, their detections are labelled so that the seeding skips
// what they already explain, and after the selection a prior that did not survive makes the search
// fall back to a full one. solve() calls these at fixed places and runs the fallback's full search
// itself; nothing here outlives one call.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/camera.h"
#include "geometry/fit.h"
#include "geometry/seeds.h"
#include "kavor_geometry.h"

namespace kavor {

class Executor;

// The starting mode, before the Views exist: periodic with force_full, cold without priors, else
// no-match (raised to guided by guide()). Also copies prior_count.
void start_stats(const KavorGuidance& guidance, KavorSearchStats& stats);

// The accepted priors of one search and the labels they put on their detections; both empty when
// the priors were not searched or none was accepted.
struct PriorMatch {
  std::vector<Candidate> candidates;
  Labels labels;
};

// Confirms every prior: gather within prior_radius_px, fit, gather again within
// max_reprojection_px around the fit, refit; the refit is kept with at least prior_min_views
// observations and an rms of at most max_reprojection_px * prior_rms_ratio. Priors whose fits share
// a detection are all dropped. The result is in prior order; the per-prior work runs on the pool
// one prior a chunk and is merged on the calling thread.
std::vector<Candidate> prior_candidates(std::span<const View> views, const KavorInput& input,
                                        const KavorGuidance& guidance, Executor* executor);

// Per View, per detection: the number of the prior candidate that uses it, or -1.
Labels prior_labels(std::span<const View> views, const std::vector<Candidate>& candidates);

// The guided step after preparation: only with priors and without force_full it searches them and
// sets mode (4 with accepted priors, else 3) and accepted_priors; otherwise it leaves stats alone.
PriorMatch guide(std::span<const View> views, const KavorInput& input, const KavorGuidance& guidance,
                 KavorSearchStats& stats, Executor* executor);

// Detections of the Views that carry no label (every detection without labels).
std::uint32_t residual_detections(std::span<const View> views, const Labels& labels);

// True when every prior candidate's observations lie inside one accepted candidate's observations.
// The accepted candidates share no detection, so only the one that holds a prior's first detection
// can contain it.
bool priors_covered(std::span<const View> views, const std::vector<Candidate>& priors,
                    const std::vector<Candidate>& accepted);

// The fallback after an uncovered prior: clears the output header, sets mode 5 and no accepted
// priors, seeds the pairs the first seeding skipped (counted against max_seeds with what is already
// counted) and returns them merged with `seeds`: seed for seed the list of an unfiltered seeding,
// from which the caller reruns the whole search without guidance. `last` is the caller's
// stage-timing mark.
std::vector<GeometricSeed> fall_back(const KavorInput& input, KavorOutput& output, KavorSearchStats& stats,
                                     std::span<const View> views, const Labels& labels,
                                     const std::vector<GeometricSeed>& seeds, std::uint64_t& last,
                                     Executor* executor);

}  // namespace kavor
