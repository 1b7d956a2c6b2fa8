#include "geometry/search.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "geometry/camera.h"
#include "geometry/errors.h"
#include "geometry/executor.h"
#include "geometry/fit.h"
#include "geometry/seeds.h"
#include "geometry/selection.h"
#include "geometry/timing.h"

namespace kavor {
namespace {

// Chunk sizes handed to the pool: seeds are cheap, fits are not.
constexpr std::uint64_t kHypothesisGrain = 32;
constexpr std::uint64_t kFitGrain = 1;

// What one seed gathered; an empty assignment marks a dropped seed.
struct Scored {
  Assignment assignment;
  double median_error_px = 0.0;
};

std::size_t assigned_views(const Assignment& a) {
  std::size_t count = 0;
  for (std::int32_t d : a) count += d >= 0 ? 1 : 0;
  return count;
}

}  // namespace

double median_of_few(std::span<const double> values) {
  // The value at sorted position k is the one with k values before it, counting equal values
  // by position: no copy, no sort, and the same bits as sorting.
  const std::size_t n = values.size();
  double lower = 0.0;
  double upper = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = values[i];
    std::size_t rank = 0;
    for (std::size_t j = 0; j < i; ++j) rank += values[j] <= x ? 1 : 0;
    for (std::size_t j = i + 1; j < n; ++j) rank += values[j] < x ? 1 : 0;
    if (rank == n / 2) upper = values[i];
    if (rank + 1 == n / 2) lower = values[i];
  }
  return n % 2 == 1 ? upper : (lower + upper) * 0.5;
}

HypothesisMap hypotheses(const std::vector<GeometricSeed>& seeds, std::span<const View> views,
                         const PixelIndex& index, const KavorInput& input, Executor* executor,
                         std::size_t prior_count) {
  std::vector<Scored> scored(seeds.size());
  for_each_index(executor, seeds.size(), kHypothesisGrain, [&](std::uint64_t i) {
    Residuals residuals;
    Assignment a = assign(seeds[i].point, views, index, input.max_reprojection_px, &residuals);
    if (assigned_views(a) < input.min_views) return;
    scored[i].assignment = a;
    scored[i].median_error_px = median_of_few(std::span<const double>(residuals.begin(), residuals.end()));
  });
  HypothesisMap map;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    Scored& slot = scored[i];
    if (slot.assignment.empty()) continue;
    auto [it, inserted] = map.try_emplace(slot.assignment, Seed{seeds[i].point, slot.median_error_px, 0});
    if (!inserted && it->second.median_error_px > slot.median_error_px) {
      it->second.point = seeds[i].point;
      it->second.median_error_px = slot.median_error_px;
    }
  }
  if (prior_count + map.size() > input.max_hypotheses) {
    throw Limit("association hypothesis limit exceeded (" + std::to_string(input.max_hypotheses) + ")");
  }
  return map;
}

std::vector<std::optional<Candidate>> fit_and_refit(HypothesisMap& map, std::span<const View> views,
                                                    const PixelIndex& index, const KavorInput& input, Executor* executor) {
  std::vector<std::pair<const Assignment*, Seed*>> list;
  list.reserve(map.size());
  for (auto& [key, seed] : map) {
    seed.index = list.size();
    list.emplace_back(&key, &seed);
  }
  std::vector<std::optional<Candidate>> fitted(list.size());
  std::vector<std::optional<Candidate>> refitted(list.size());
  for_each_index(executor, list.size(), kFitGrain, [&](std::uint64_t h) {
    fitted[h] = fit(*list[h].first, views, input, list[h].second->point);
  });
  for_each_index(executor, list.size(), kFitGrain, [&](std::uint64_t h) {
    if (!fitted[h]) return;
    const Candidate& own = *fitted[h];
    const Assignment a = assign(own.point, views, index, input.max_reprojection_px, nullptr);
    if (a == *list[h].first || assigned_views(a) < input.min_views) {
      refitted[h] = own;
      return;
    }
    const auto other = map.find(a);
    if (other != map.end()) {
      const std::optional<Candidate>& theirs = fitted[other->second.index];
      refitted[h] = theirs ? theirs : fitted[h];
      return;
    }
    std::optional<Candidate> r = fit(a, views, input, own.point);
    refitted[h] = r ? std::move(r) : fitted[h];
  });
  return refitted;
}

CandidateMap candidate_map(const std::vector<Candidate>& prior_candidates,
                           const std::vector<std::optional<Candidate>>& refitted) {
  CandidateMap map;
  for (const Candidate& prior : prior_candidates) map.try_emplace(prior.observations, prior);
  for (const std::optional<Candidate>& r : refitted) {
    if (!r) continue;
    auto [it, inserted] = map.try_emplace(r->observations, *r);
    if (!inserted && it->second.reprojection_rms_px > r->reprojection_rms_px) it->second = *r;
  }
  return map;
}

namespace {

std::size_t detection_count(std::span<const View> views) {
  std::size_t count = 0;
  for (const View& v : views) count += v.detections.size();
  return count;
}

}  // namespace

void solve(const KavorInput& input, KavorOutput& output, Executor* executor,
           const KavorGuidance* guidance, KavorSearchStats* stats,
           const std::vector<GeometricSeed>* seeds) {
  std::uint64_t last = trace_clock();
  if (guidance != nullptr && stats != nullptr) {
    stats->prior_count = guidance->prior_count;
    stats->mode = guidance->force_full == 1 ? KAVOR_SEARCH_FULL_PERIODIC
                  : guidance->prior_count == 0 ? KAVOR_SEARCH_FULL_COLD
                                               : KAVOR_SEARCH_FULL_NO_MATCH;
  }

  const std::vector<View> views = prepare(input);
  mark(last, KAVOR_TIMING_PREPARE);
  if (views.size() < input.min_views) return;

  // Confirmed predictions of a guided call and the labels they put on their detections; both stay
  // empty in an unguided pass.
  std::vector<Candidate> prior_candidates;
  Labels labels;
  if (stats != nullptr) {
    std::size_t residual = 0;
    if (labels.empty()) {
      residual = detection_count(views);
    } else {
      for (const auto& view_labels : labels) {
        for (std::int32_t label : view_labels) residual += label < 0 ? 1 : 0;
      }
    }
    stats->residual_detections = static_cast<std::uint32_t>(residual);
  }
  mark(last, KAVOR_TIMING_GUIDANCE);

  std::vector<GeometricSeed> own_seeds;
  if (seeds == nullptr) {
    own_seeds = seed_points(views, input, stats, labels.empty() ? nullptr : &labels, false);
    const std::uint64_t total = own_seeds.size() + prior_candidates.size();
    const std::uint64_t counted = stats != nullptr ? stats->seed_count : 0;
    if (counted + total > input.max_seeds) throw Limit("combined guided/fallback seed limit exceeded");
    if (stats != nullptr) stats->seed_count = static_cast<std::uint32_t>(counted + total);
    seeds = &own_seeds;
  }
  mark(last, KAVOR_TIMING_SEEDS);

  const PixelIndex index(views, input.max_reprojection_px);
  HypothesisMap map = hypotheses(*seeds, views, index, input, executor, prior_candidates.size());
  mark(last, KAVOR_TIMING_HYPOTHESES);

  const std::vector<std::optional<Candidate>> refitted = fit_and_refit(map, views, index, input, executor);
  mark(last, KAVOR_TIMING_FIT);

  const CandidateMap candidates = candidate_map(prior_candidates, refitted);
  std::vector<Candidate> accepted = select_candidates(candidates, views.size(), input.min_views, output);
  mark(last, KAVOR_TIMING_SELECTION);

  write_points(accepted, views, output);
  mark(last, KAVOR_TIMING_OUTPUT);
}

}  // namespace kavor
