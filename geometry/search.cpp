#include "geometry/search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "geometry/assign.h"
#include "geometry/camera.h"
#include "geometry/errors.h"
#include "geometry/executor.h"
#include "geometry/fit.h"
#include "geometry/guided.h"
#include "geometry/seeds.h"
#include "geometry/selection.h"
#include "geometry/timing.h"

namespace kavor {
namespace {

// Chunk sizes handed to the pool: seeds are cheap, fits are not.
constexpr std::uint64_t kHypothesisGrain = 32;
constexpr std::uint64_t kFitGrain = 1;

// Open addressing over at most kMaxHypotheses + 1 keys at once (the merge stops beyond the
// largest limit) keeps the load factor below a half.
constexpr std::size_t kMaxHypotheses = 1024;
constexpr std::size_t kMergeSlots = 4096;
static_assert(kMergeSlots >= 2 * (kMaxHypotheses + 1) && (kMergeSlots & (kMergeSlots - 1)) == 0);

[[noreturn]] void hypothesis_limit(std::uint32_t max_hypotheses) {
  throw Limit("association hypothesis limit exceeded (" + std::to_string(max_hypotheses) + ")");
}

}  // namespace

HypothesisMap merge_hypotheses(const std::vector<GeometricSeed>& seeds, const std::vector<Scored>& scored,
                               std::size_t prior_count, std::uint32_t max_hypotheses) {
  if (prior_count > max_hypotheses) hypothesis_limit(max_hypotheses);
  // Keys in order of first appearance; the table holds their position + 1, 0 for a free slot.
  struct Entry {
    Assignment key;
    Seed seed;
  };
  std::vector<Entry> entries;
  std::vector<std::uint16_t> table(kMergeSlots, 0);
  const std::size_t room = std::min<std::size_t>(max_hypotheses - prior_count, kMaxHypotheses);
  for (std::size_t i = 0; i < scored.size(); ++i) {
    const Scored& slot = scored[i];
    if (slot.assignment.empty()) continue;
    std::size_t at = slot.assignment.hash() & (kMergeSlots - 1);
    while (table[at] != 0 && !(entries[table[at] - 1].key == slot.assignment)) at = (at + 1) & (kMergeSlots - 1);
    if (table[at] == 0) {
      if (entries.size() == room) hypothesis_limit(max_hypotheses);
      entries.push_back({slot.assignment, Seed{seeds[i].point, slot.median_error_px, 0}});
      table[at] = static_cast<std::uint16_t>(entries.size());
      continue;
    }
    Seed& seed = entries[table[at] - 1].seed;
    if (seed.median_error_px > slot.median_error_px) {
      seed.point = seeds[i].point;
      seed.median_error_px = slot.median_error_px;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  HypothesisMap map;
  for (const Entry& e : entries) map.emplace_hint(map.end(), e.key, e.seed);
  return map;
}

HypothesisMap hypotheses(const std::vector<GeometricSeed>& seeds, std::span<const View> views,
                         const PixelIndex& index, const KavorInput& input, Executor* executor,
                         std::size_t prior_count) {
  std::vector<Scored> scored(seeds.size());
  for_each_index(executor, seeds.size(), kHypothesisGrain, [&](std::uint64_t i) {
    Residuals residuals;
    Assignment a = assign(seeds[i].point, views, index, input.max_reprojection_px, &residuals);
    if (a.assigned() < input.min_views) return;
    scored[i].assignment = a;
    scored[i].median_error_px = median_of_few(std::span<const double>(residuals.begin(), residuals.end()));
  });
  return merge_hypotheses(seeds, scored, prior_count, input.max_hypotheses);
}

std::vector<std::optional<Candidate>> fit_and_refit(HypothesisMap& map, std::span<const View> views,
                                                    const PixelIndex& index, const KavorInput& input,
                                                    Executor* executor) {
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
    if (a == *list[h].first || a.assigned() < input.min_views) {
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

// One pass of the search, from its own clock reading to the output. Returns the seeds for a full
// rerun, with the output cleared and nothing written, when a prior candidate did not survive the
// selection; otherwise the output is written and the result is empty.
std::optional<std::vector<GeometricSeed>> search(const KavorInput& input, KavorOutput& output, Executor* executor,
                                                 const KavorGuidance* guidance, KavorSearchStats* stats,
                                                 const std::vector<GeometricSeed>* seeds) {
  std::uint64_t last = trace_clock();
  // The guided export always passes both; the rerun after a fallback passes statistics alone.
  const bool guided = guidance != nullptr && stats != nullptr;
  if (guided) start_stats(*guidance, *stats);

  const std::vector<View> views = prepare(input, executor);
  mark(last, KAVOR_TIMING_PREPARE);
  if (views.size() < input.min_views) return std::nullopt;

  // Confirmed predictions and the labels they put on their detections; both stay empty in an
  // unguided pass, which filters no seed pair and counts no prior.
  PriorMatch priors;
  if (guided) priors = guide(views, input, *guidance, *stats, executor);
  const std::vector<Candidate>& prior_candidates = priors.candidates;
  const Labels& labels = priors.labels;
  if (stats != nullptr) stats->residual_detections = residual_detections(views, labels);
  mark(last, KAVOR_TIMING_GUIDANCE);

  std::vector<GeometricSeed> own_seeds;
  if (seeds == nullptr) {
    own_seeds = seed_points(views, input, stats, labels.empty() ? nullptr : &labels, false, executor);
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
  // A prior candidate that did not survive inside an accepted point contradicts the rest of the
  // result: the whole guided result is replaced by a full search.
  if (!prior_candidates.empty() && !priors_covered(views, prior_candidates, accepted)) {
    return fall_back(input, output, *stats, views, labels, own_seeds, last, executor);
  }
  mark(last, KAVOR_TIMING_SELECTION);

  write_points(accepted, views, output);
  mark(last, KAVOR_TIMING_OUTPUT);
  return std::nullopt;
}

}  // namespace

void solve(const KavorInput& input, KavorOutput& output, Executor* executor,
           const KavorGuidance* guidance, KavorSearchStats* stats,
           const std::vector<GeometricSeed>* seeds) {
  const std::optional<std::vector<GeometricSeed>> rerun = search(input, output, executor, guidance, stats, seeds);
  // The rerun has no guidance, so it has no prior candidates and cannot fall back again. It keeps
  // the statistics, adds its stage times to the same slots and uses the same pool, whose loops of
  // the first pass have all returned.
  if (rerun) search(input, output, executor, nullptr, stats, &*rerun);
}

}  // namespace kavor
