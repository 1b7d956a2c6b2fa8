#include "geometry/guided.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <Eigen/Core>

#include "geometry/assign.h"
#include "geometry/errors.h"
#include "geometry/executor.h"
#include "geometry/fit.h"
#include "geometry/timing.h"

namespace kavor {
namespace {

// A prior needs two fits: one prior per chunk spreads them evenly over the pool.
constexpr std::uint64_t kPriorGrain = 1;

// One entry per detection of every View, all `value`.
template <class T>
std::vector<std::vector<T>> per_detection(std::span<const View> views, T value) {
  std::vector<std::vector<T>> out(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) out[v].assign(views[v].detections.size(), value);
  return out;
}

// True when fit(around, views, input, c.point) would return c itself, so that the second fit of a
// prior can be skipped: `around` gathers exactly c's observations, and the outlier cut that fit
// makes against its start point keeps all of them. The fit then runs the very attempt that
// produced c (an attempt depends on nothing but its observation list), to the same bits.
bool refits_to_itself(const Candidate& c, const Assignment& around, std::span<const View> views,
                      const KavorInput& input) {
  std::size_t k = 0;
  for (std::size_t v = 0; v < around.size(); ++v) {
    if (around[v] < 0) continue;
    if (k == c.observations.size() || c.observations[k].view != v ||
        c.observations[k].detection != static_cast<std::uint32_t>(around[v])) {
      return false;
    }
    ++k;
  }
  if (k != c.observations.size()) return false;
  std::vector<double> errors;
  if (!errors_at(c.point, c.observations, views, errors)) return false;
  const double limit = residual_limit(errors, input.max_reprojection_px);
  return std::all_of(errors.begin(), errors.end(), [&](double e) { return e <= limit; });
}

}  // namespace

void start_stats(const KavorGuidance& guidance, KavorSearchStats& stats) {
  stats.prior_count = guidance.prior_count;
  stats.mode = guidance.force_full != 0   ? KAVOR_SEARCH_FULL_PERIODIC
               : guidance.prior_count == 0 ? KAVOR_SEARCH_FULL_COLD
                                           : KAVOR_SEARCH_FULL_NO_MATCH;
}

std::vector<Candidate> prior_candidates(std::span<const View> views, const KavorInput& input,
                                        const KavorGuidance& guidance, Executor* executor) {
  const std::size_t count = guidance.prior_count;
  const std::size_t min_views = guidance.prior_min_views;
  const double tolerance = input.max_reprojection_px;
  const double rms_bound = tolerance * guidance.prior_rms_ratio;
  // The gathering around the prior and the one around its fit use different gates; each index is
  // built once and read by every prior.
  const PixelIndex wide(views, guidance.prior_radius_px);
  const PixelIndex tight(views, tolerance);
  std::vector<std::optional<Candidate>> slots(count);
  for_each_index(executor, count, kPriorGrain, [&](std::uint64_t i) {
    const Eigen::Vector3d prior(guidance.priors[i][0], guidance.priors[i][1], guidance.priors[i][2]);
    const Assignment around_prior = assign(prior, views, wide, guidance.prior_radius_px, nullptr);
    if (around_prior.assigned() < min_views) return;
    const std::optional<Candidate> first = fit(around_prior, views, input, prior);
    if (!first) return;
    const Assignment around_fit = assign(first->point, views, tight, tolerance, nullptr);
    if (around_fit.assigned() < min_views) return;
    std::optional<Candidate> second =
        refits_to_itself(*first, around_fit, views, input) ? first : fit(around_fit, views, input, first->point);
    if (!second) return;
    if (second->observations.size() < min_views || !(second->reprojection_rms_px <= rms_bound)) return;
    slots[i] = std::move(second);
  });

  // Two confirmed priors that claim one detection cannot both be right and neither is preferred:
  // both go, and the full search decides about those detections.
  std::vector<std::vector<std::uint64_t>> uses = per_detection<std::uint64_t>(views, 0);
  for (const std::optional<Candidate>& slot : slots) {
    if (!slot) continue;
    for (const Observation& o : slot->observations) ++uses[o.view][o.detection];
  }
  std::vector<Candidate> result;
  for (std::optional<Candidate>& slot : slots) {
    if (!slot) continue;
    const bool alone = std::all_of(slot->observations.begin(), slot->observations.end(),
                                   [&](const Observation& o) { return uses[o.view][o.detection] == 1; });
    if (alone) result.push_back(std::move(*slot));
  }
  return result;
}

Labels prior_labels(std::span<const View> views, const std::vector<Candidate>& candidates) {
  Labels labels = per_detection<std::int32_t>(views, -1);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    for (const Observation& o : candidates[k].observations) {
      labels[o.view][o.detection] = static_cast<std::int32_t>(k);
    }
  }
  return labels;
}

PriorMatch guide(std::span<const View> views, const KavorInput& input, const KavorGuidance& guidance,
                 KavorSearchStats& stats, Executor* executor) {
  PriorMatch match;
  if (guidance.prior_count == 0 || guidance.force_full != 0) return match;
  match.candidates = prior_candidates(views, input, guidance, executor);
  if (match.candidates.empty()) {
    stats.mode = KAVOR_SEARCH_FULL_NO_MATCH;
    stats.accepted_priors = 0;
    return match;
  }
  stats.mode = KAVOR_SEARCH_GUIDED_RESIDUAL;
  stats.accepted_priors = static_cast<std::uint32_t>(match.candidates.size());
  match.labels = prior_labels(views, match.candidates);
  return match;
}

std::uint32_t residual_detections(std::span<const View> views, const Labels& labels) {
  std::size_t residual = 0;
  if (labels.empty()) {
    for (const View& v : views) residual += v.detections.size();
  } else {
    for (const auto& view_labels : labels) {
      residual += static_cast<std::size_t>(std::count(view_labels.begin(), view_labels.end(), -1));
    }
  }
  return static_cast<std::uint32_t>(residual);
}

bool priors_covered(std::span<const View> views, const std::vector<Candidate>& priors,
                    const std::vector<Candidate>& accepted) {
  std::vector<std::vector<std::int64_t>> owner = per_detection<std::int64_t>(views, -1);
  for (std::size_t a = 0; a < accepted.size(); ++a) {
    for (const Observation& o : accepted[a].observations) owner[o.view][o.detection] = static_cast<std::int64_t>(a);
  }
  return std::all_of(priors.begin(), priors.end(), [&](const Candidate& prior) {
    const Observation& first = prior.observations.front();
    const std::int64_t holder = owner[first.view][first.detection];
    return holder >= 0 && std::all_of(prior.observations.begin(), prior.observations.end(), [&](const Observation& o) {
             return owner[o.view][o.detection] == holder;
           });
  });
}

std::vector<GeometricSeed> fall_back(const KavorInput& input, KavorOutput& output, KavorSearchStats& stats,
                                     std::span<const View> views, const Labels& labels,
                                     const std::vector<GeometricSeed>& seeds, std::uint64_t& last,
                                     Executor* executor) {
  output.point_count = 0;
  output.ambiguous_candidates = 0;
  stats.mode = KAVOR_SEARCH_FULL_CONFLICT;
  stats.accepted_priors = 0;
  mark(last, KAVOR_TIMING_SELECTION);

  // The pairs inside one prior candidate, which the first seeding skipped. Their pair indices
  // interleave with the first seeding's, so the merge is exactly the unfiltered seed list.
  const std::vector<GeometricSeed> fresh = seed_points(views, input, &stats, &labels, true, executor);
  if (std::uint64_t{stats.seed_count} + fresh.size() > input.max_seeds) {
    throw Limit("combined guided/fallback seed limit exceeded");
  }
  stats.seed_count += static_cast<std::uint32_t>(fresh.size());
  // Both lists ascend by pair index and share none, so merging them is sorting their union.
  std::vector<GeometricSeed> combined;
  combined.reserve(seeds.size() + fresh.size());
  std::merge(seeds.begin(), seeds.end(), fresh.begin(), fresh.end(), std::back_inserter(combined),
             [](const GeometricSeed& a, const GeometricSeed& b) { return a.pair_index < b.pair_index; });
  mark(last, KAVOR_TIMING_SEEDS);
  return combined;
}

}  // namespace kavor
