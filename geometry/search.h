#pragma once

// The association search behind every reconstruction export.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "geometry/assign.h"
#include "geometry/camera.h"
#include "geometry/fit.h"
#include "geometry/seeds.h"
#include "geometry/selection.h"
#include "kavor_geometry.h"

namespace kavor {

class Executor;

// Fills output (and stats, for a guided call) from input, or throws. A null executor runs every
// parallel stage as a plain loop on the calling thread. `seeds`, when given, replaces the epipolar
// seeding (used by the guided search's fallback).
void solve(const KavorInput& input, KavorOutput& output, Executor* executor,
           const KavorGuidance* guidance, KavorSearchStats* stats,
           const std::vector<GeometricSeed>* seeds);

// The stages of solve between seeding and selection, exposed for tests.

// A hypothesis: the point of the seed with the smallest median error among those that gathered
// its assignment (the earliest on ties), and its number in key order (set by fit_and_refit).
struct Seed {
  Eigen::Vector3d point;
  double median_error_px = 0.0;
  std::uint64_t index = 0;
};

// A hypothesis: the assignment its seeds gathered, and its Seed.
struct Hypothesis {
  Assignment key;
  Seed seed;
};

// The hypotheses of a search in ascending key order: a position is a hypothesis number.
using Hypotheses = std::vector<Hypothesis>;

// The same as an ordered map, as tests build it.
using HypothesisMap = std::map<Assignment, Seed>;

// What one seed gathered; an empty assignment marks a dropped seed.
struct Scored {
  Assignment assignment;
  double median_error_px = 0.0;
};

// The hypotheses of the scored seeds, as merged in seed order: a new assignment enters with its
// seed's point and median error, a known one takes them over only for a strictly smaller median
// error. Throws Limit ("association hypothesis limit exceeded (" max_hypotheses ")") when
// prior_count plus the hypotheses exceed max_hypotheses. Blocks of seeds are merged on the pool
// (a plain loop without one), then the blocks in order on the calling thread.
Hypotheses merge_hypotheses(const std::vector<GeometricSeed>& seeds, const std::vector<Scored>& scored,
                            std::size_t prior_count, std::uint32_t max_hypotheses, Executor* executor = nullptr);

// Every seed gathers detections around its point; the seeds are scored and merged block by block
// on the pool (a plain loop over one block without one), the blocks then as in merge_hypotheses.
// Throws Limit when prior_count plus the hypotheses exceed max_hypotheses.
Hypotheses hypotheses(const SeedLists& seeds, std::span<const View> views, const PixelIndex& index,
                      const KavorInput& input, Executor* executor, std::size_t prior_count);

// The same over one list of seeds.
Hypotheses hypotheses(const std::vector<GeometricSeed>& seeds, std::span<const View> views,
                      const PixelIndex& index, const KavorInput& input, Executor* executor,
                      std::size_t prior_count);

// Fits every hypothesis, then refits each fitted point once against the detections it gathers.
// Refit rules, in order: the same assignment keeps the fit; too few views keep the fit; another
// hypothesis's assignment takes that hypothesis's fit (when it has one); otherwise a fresh fit from
// the fitted point, falling back to the own fit. One slot per hypothesis number.
std::vector<std::optional<Candidate>> fit_and_refit(Hypotheses& hypotheses, std::span<const View> views,
                                                    const PixelIndex& index, const KavorInput& input,
                                                    Executor* executor);

// The same over an ordered map, whose entries receive their hypothesis numbers.
std::vector<std::optional<Candidate>> fit_and_refit(HypothesisMap& map, std::span<const View> views,
                                                    const PixelIndex& index, const KavorInput& input,
                                                    Executor* executor);

// Prior candidates first (only under an absent key), then the refits in hypothesis order; a refit
// replaces the stored candidate of its observation set only with a strictly lower rms.
CandidateMap candidate_map(const std::vector<Candidate>& prior_candidates,
                           const std::vector<std::optional<Candidate>>& refitted);

// The candidates candidate_map() keeps, in its key order, as pointers into prior_candidates and
// refitted (which must outlive the result): found by sorting fixed-size keys, without copying a
// candidate. What the search uses.
std::vector<const Candidate*> candidate_order(const std::vector<Candidate>& prior_candidates,
                                              const std::vector<std::optional<Candidate>>& refitted);

}  // namespace kavor
