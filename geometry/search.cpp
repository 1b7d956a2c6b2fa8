#include "geometry/search.h"

#include <algorithm>
#include <array>
#include <bit>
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

// Chunk sizes handed to the pool: a block of seeds a chunk, one fit a chunk; most refits only gather
// and compare, a few of them a chunk keep the shared counter of the pool quiet.
constexpr std::uint64_t kHypothesisGrain = 1;
constexpr std::uint64_t kFitGrain = 1;
constexpr std::uint64_t kRefitGrain = 8;
constexpr std::uint64_t kMergeGrain = 1;

// On the pool the hypotheses are scored and merged in blocks of kScoreBlock seeds (and a scored list
// merged in blocks of kMergeBlock), then in partitions of the keys over the blocks in order.
constexpr std::size_t kScoreBlock = 128;
constexpr std::size_t kMergeBlock = 1024;
constexpr std::size_t kMergePartitions = 8;
constexpr std::size_t kMaxHypotheses = 1024;

[[noreturn]] void hypothesis_limit(std::uint32_t max_hypotheses) {
  throw Limit("association hypothesis limit exceeded (" + std::to_string(max_hypotheses) + ")");
}

// Hypotheses in order of first appearance, with an open-addressing index of their keys.
class HypothesisTable {
 public:
  struct Entry {
    Assignment key;
    std::uint32_t seed = 0;  // the seed whose point the hypothesis keeps
    double median_error_px = 0.0;
    std::uint64_t hash = 0;  // key.hash()
  };

  // Room for `room` keys, of which at most `keys` can come, at a load factor below a half.
  HypothesisTable(std::size_t room, std::size_t keys)
      : room_(room), table_(std::bit_ceil(2 * std::min(room, keys) + 2), 0) {
    entries_.reserve(std::min<std::size_t>(std::min(room, keys), 256));
  }

  // One seed's result, merged by the rule of the seed order: a new key enters, a known one takes
  // the seed over only for a strictly smaller median error. False, with nothing changed, when a new
  // key would be one more than the room.
  bool add(const Assignment& key, std::uint64_t hash, std::uint32_t seed, double median_error_px) {
    const std::size_t mask = table_.size() - 1;
    std::size_t at = hash & mask;
    while (table_[at] != 0 && !(entries_[table_[at] - 1].key == key)) at = (at + 1) & mask;
    if (table_[at] == 0) {
      if (entries_.size() == room_) return false;
      entries_.push_back({key, seed, median_error_px, hash});
      table_[at] = static_cast<std::uint16_t>(entries_.size());
      return true;
    }
    Entry& e = entries_[table_[at] - 1];
    if (e.median_error_px > median_error_px) {
      e.seed = seed;
      e.median_error_px = median_error_px;
    }
    return true;
  }

  std::vector<Entry>& entries() { return entries_; }

 private:
  std::size_t room_;
  std::vector<std::uint16_t> table_;  // entry position + 1, 0 for a free slot
  std::vector<Entry> entries_;
  static_assert(kMaxHypotheses < 65535);
};

// A block's or a partition's hypotheses; `over` when they alone exceed the room.
struct BlockHypotheses {
  std::vector<HypothesisTable::Entry> entries;  // a block's: grouped by partition, in order within
  std::array<std::uint32_t, kMergePartitions + 1> bounds{};  // a block's: partition p's entries
  bool over = false;
};

std::size_t partition_of(std::uint64_t hash, std::size_t partitions) { return (hash >> 32) % partitions; }

// Groups a block's entries by partition (stably, so each group keeps the order of first
// appearance), so that every partition reads only its own group of each block.
void group_by_partition(BlockHypotheses& block, std::size_t partitions) {
  std::array<std::uint32_t, kMergePartitions + 1> at{};
  for (const HypothesisTable::Entry& e : block.entries) ++at[partition_of(e.hash, partitions) + 1];
  for (std::size_t p = 0; p < partitions; ++p) at[p + 1] += at[p];
  block.bounds = at;
  std::vector<HypothesisTable::Entry> grouped(block.entries.size());
  for (const HypothesisTable::Entry& e : block.entries) grouped[at[partition_of(e.hash, partitions)]++] = e;
  block.entries = std::move(grouped);
}

}  // namespace

namespace {

// The scored seeds of one block merged in seed order; `for_each(f)` calls f(k, scored) for every seed
// k of the block in order.
template <class ForEach>
BlockHypotheses merge_block(std::size_t seeds, std::size_t room, ForEach&& for_each) {
  HypothesisTable table(room, seeds);
  BlockHypotheses out;
  for_each([&](std::size_t k, const Scored& scored) {
    if (out.over || scored.assignment.empty()) return;
    const Assignment& key = scored.assignment;
    out.over = !table.add(key, key.hash(), static_cast<std::uint32_t>(k), scored.median_error_px);
  });
  out.entries = std::move(table.entries());
  return out;
}

std::size_t partition_count(const Executor* executor) { return executor != nullptr ? kMergePartitions : 1; }

// The hypotheses of consecutive blocks of seeds, merged block by block in order. The rule keeps,
// for each key, the earliest seed among those of the smallest median error: the same whether the
// seeds are merged one by one or block by block. The count of keys only grows, so a block over the
// room fails the whole merge. Every key goes to one partition, which merges it over the blocks in
// order and sorts its keys (on the pool); the sorted partitions are then joined on the calling
// thread.
template <class Seeds>
Hypotheses join_blocks(const std::vector<BlockHypotheses>& blocks, const Seeds& seeds, std::size_t room,
                       std::uint32_t max_hypotheses, Executor* executor) {
  const std::size_t partitions = partition_count(executor);
  std::vector<BlockHypotheses> parts(partitions);
  for_each_index(executor, partitions, kMergeGrain, [&](std::uint64_t p) {
    HypothesisTable table(room, room);
    BlockHypotheses out;
    for (const BlockHypotheses& b : blocks) {
      out.over = out.over || b.over;
      for (std::uint32_t k = b.bounds[p]; k < b.bounds[p + 1] && !out.over; ++k) {
        const HypothesisTable::Entry& e = b.entries[k];
        out.over = !table.add(e.key, e.hash, e.seed, e.median_error_px);
      }
      if (out.over) break;
    }
    out.entries = std::move(table.entries());
    std::sort(out.entries.begin(), out.entries.end(),
              [](const HypothesisTable::Entry& a, const HypothesisTable::Entry& b) { return a.key < b.key; });
    parts[p] = std::move(out);
  });
  std::size_t total = 0;
  for (const BlockHypotheses& p : parts) {
    if (p.over) hypothesis_limit(max_hypotheses);
    total += p.entries.size();
  }
  if (total > room) hypothesis_limit(max_hypotheses);
  // The partitions' keys in one ascending sequence.
  Hypotheses joined;
  joined.reserve(total);
  std::vector<std::size_t> head(partitions, 0);
  for (std::size_t n = 0; n < total; ++n) {
    std::size_t best = partitions;
    for (std::size_t p = 0; p < partitions; ++p) {
      if (head[p] == parts[p].entries.size()) continue;
      if (best == partitions || parts[p].entries[head[p]].key < parts[best].entries[head[best]].key) best = p;
    }
    const HypothesisTable::Entry& e = parts[best].entries[head[best]++];
    joined.push_back({e.key, Seed{seeds[e.seed].point, e.median_error_px, 0}});
  }
  return joined;
}

// The room for hypotheses besides the prior candidates; the limit when there is none.
std::size_t hypothesis_room(std::size_t prior_count, std::uint32_t max_hypotheses) {
  if (prior_count > max_hypotheses) hypothesis_limit(max_hypotheses);
  return std::min<std::size_t>(max_hypotheses - prior_count, kMaxHypotheses);
}

}  // namespace

Hypotheses merge_hypotheses(const std::vector<GeometricSeed>& seeds, const std::vector<Scored>& scored,
                            std::size_t prior_count, std::uint32_t max_hypotheses, Executor* executor) {
  const std::size_t room = hypothesis_room(prior_count, max_hypotheses);
  // Without a pool one block holds every seed.
  const std::size_t block = executor != nullptr ? kMergeBlock : std::max<std::size_t>(scored.size(), 1);
  std::vector<BlockHypotheses> blocks((scored.size() + block - 1) / block);
  for_each_index(executor, blocks.size(), kMergeGrain, [&](std::uint64_t b) {
    const std::size_t begin = b * block;
    const std::size_t end = std::min(scored.size(), begin + block);
    blocks[b] = merge_block(end - begin, room, [&](auto&& f) {
      for (std::size_t k = begin; k < end; ++k) f(k, scored[k]);
    });
    group_by_partition(blocks[b], partition_count(executor));
  });
  return join_blocks(blocks, seeds, room, max_hypotheses, executor);
}

Hypotheses hypotheses(const SeedLists& seeds, std::span<const View> views, const PixelIndex& index,
                      const KavorInput& input, Executor* executor, std::size_t prior_count) {
  const std::size_t room = hypothesis_room(prior_count, input.max_hypotheses);
  // Each task scores a block of seeds and merges them at once: no per-seed list is kept. Without a
  // pool one block holds every seed.
  const std::size_t count = seeds.size();
  const std::size_t block = executor != nullptr ? kScoreBlock : std::max<std::size_t>(count, 1);
  std::vector<BlockHypotheses> blocks((count + block - 1) / block);
  for_each_index(executor, blocks.size(), kHypothesisGrain, [&](std::uint64_t b) {
    const std::size_t begin = b * block;
    const std::size_t end = std::min(count, begin + block);
    blocks[b] = merge_block(end - begin, room, [&](auto&& f) {
      seeds.visit(begin, end, [&](std::size_t k, const GeometricSeed& seed) {
        Scored scored;
        Residuals residuals;
        const Assignment a = assign(seed.point, views, index, input.max_reprojection_px, &residuals);
        if (a.assigned() >= input.min_views) {
          scored.assignment = a;
          scored.median_error_px = median_of_few(std::span<const double>(residuals.begin(), residuals.end()));
        }
        f(k, scored);
      });
    });
    group_by_partition(blocks[b], partition_count(executor));
  });
  return join_blocks(blocks, seeds, room, input.max_hypotheses, executor);
}

Hypotheses hypotheses(const std::vector<GeometricSeed>& seeds, std::span<const View> views,
                      const PixelIndex& index, const KavorInput& input, Executor* executor,
                      std::size_t prior_count) {
  return hypotheses(SeedLists(seeds), views, index, input, executor, prior_count);
}

std::vector<std::optional<Candidate>> fit_and_refit(Hypotheses& hypotheses, std::span<const View> views,
                                                    const PixelIndex& index, const KavorInput& input,
                                                    Executor* executor) {
  for (std::size_t h = 0; h < hypotheses.size(); ++h) hypotheses[h].seed.index = h;
  std::vector<std::optional<Candidate>> fitted(hypotheses.size());
  std::vector<std::optional<Candidate>> refitted(hypotheses.size());
  for_each_index(executor, hypotheses.size(), kFitGrain, [&](std::uint64_t h) {
    fitted[h] = fit(hypotheses[h].key, views, input, hypotheses[h].seed.point);
  });
  for_each_index(executor, hypotheses.size(), kRefitGrain, [&](std::uint64_t h) {
    if (!fitted[h]) return;
    const Candidate& own = *fitted[h];
    const Assignment a = assign(own.point, views, index, input.max_reprojection_px, nullptr);
    if (a == hypotheses[h].key || a.assigned() < input.min_views) {
      refitted[h] = own;
      return;
    }
    const auto other = std::lower_bound(hypotheses.begin(), hypotheses.end(), a,
                                        [](const Hypothesis& x, const Assignment& key) { return x.key < key; });
    if (other != hypotheses.end() && other->key == a) {
      const std::optional<Candidate>& theirs = fitted[other->seed.index];
      refitted[h] = theirs ? theirs : fitted[h];
      return;
    }
    std::optional<Candidate> r = fit(a, views, input, own.point);
    refitted[h] = r ? std::move(r) : fitted[h];
  });
  return refitted;
}

std::vector<std::optional<Candidate>> fit_and_refit(HypothesisMap& map, std::span<const View> views,
                                                    const PixelIndex& index, const KavorInput& input,
                                                    Executor* executor) {
  Hypotheses hypotheses;
  for (const auto& [key, seed] : map) hypotheses.push_back({key, seed});
  std::vector<std::optional<Candidate>> refitted = fit_and_refit(hypotheses, views, index, input, executor);
  for (const Hypothesis& h : hypotheses) map[h.key].index = h.seed.index;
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

// An observation list as five words whose order is the list order: the pairs as bytes (view + 1,
// detection + 1), then zeros, read big-endian. The first differing pair decides by view, then
// detection; a list that is a proper prefix of another meets a zero where the other has a pair.
struct ObservationKey {
  std::array<std::uint64_t, 5> words{};

  explicit ObservationKey(const std::vector<Observation>& observations) {
    std::array<std::uint8_t, 40> bytes{};
    static_assert(2 * KAVOR_MAX_CAMERAS < 40 && KAVOR_MAX_CAMERA_DETECTIONS < 255);
    for (std::size_t k = 0; k < observations.size(); ++k) {
      bytes[2 * k] = static_cast<std::uint8_t>(observations[k].view + 1);
      bytes[2 * k + 1] = static_cast<std::uint8_t>(observations[k].detection + 1);
    }
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::uint64_t v = 0;
      for (std::size_t b = 0; b < 8; ++b) v = v << 8 | bytes[8 * w + b];
      words[w] = v;
    }
  }
};

}  // namespace

std::vector<const Candidate*> candidate_order(const std::vector<Candidate>& prior_candidates,
                                              const std::vector<std::optional<Candidate>>& refitted) {
  // Every candidate with its key and its place in the order of entry (priors, then refits by
  // hypothesis number); sorted by key and then by that place, each run of one key is the sequence
  // in which the map would see it.
  struct Entry {
    ObservationKey key;
    std::size_t place;
    const Candidate* candidate;
  };
  std::vector<Entry> entries;
  entries.reserve(prior_candidates.size() + refitted.size());
  for (const Candidate& prior : prior_candidates) {
    entries.push_back({ObservationKey(prior.observations), entries.size(), &prior});
  }
  for (const std::optional<Candidate>& r : refitted) {
    if (r) entries.push_back({ObservationKey(r->observations), entries.size(), &*r});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.key.words != b.key.words ? a.key.words < b.key.words : a.place < b.place;
  });
  std::vector<const Candidate*> ordered;
  for (std::size_t i = 0; i < entries.size();) {
    // The first entered stays unless a later one has a strictly lower rms.
    const Candidate* kept = entries[i].candidate;
    std::size_t j = i + 1;
    for (; j < entries.size() && entries[j].key.words == entries[i].key.words; ++j) {
      if (kept->reprojection_rms_px > entries[j].candidate->reprojection_rms_px) kept = entries[j].candidate;
    }
    ordered.push_back(kept);
    i = j;
  }
  return ordered;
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

  SeedLists own_seeds;
  if (seeds == nullptr) {
    own_seeds = seed_lists(views, input, stats, labels.empty() ? nullptr : &labels, false, executor);
    const std::uint64_t total = own_seeds.size() + prior_candidates.size();
    const std::uint64_t counted = stats != nullptr ? stats->seed_count : 0;
    if (counted + total > input.max_seeds) throw Limit("combined guided/fallback seed limit exceeded");
    if (stats != nullptr) stats->seed_count = static_cast<std::uint32_t>(counted + total);
  } else {
    own_seeds = SeedLists(*seeds);
  }
  mark(last, KAVOR_TIMING_SEEDS);

  // A fraction of a microsecond a View: not worth a loop on the pool.
  const PixelIndex index(views, input.max_reprojection_px);
  Hypotheses found = hypotheses(own_seeds, views, index, input, executor, prior_candidates.size());
  mark(last, KAVOR_TIMING_HYPOTHESES);

  const std::vector<std::optional<Candidate>> refitted = fit_and_refit(found, views, index, input, executor);
  mark(last, KAVOR_TIMING_FIT);

  const std::vector<const Candidate*> candidates = candidate_order(prior_candidates, refitted);
  std::vector<Candidate> accepted = select_candidates(candidates, views.size(), input.min_views, output);
  // A prior candidate that did not survive inside an accepted point contradicts the rest of the
  // result: the whole guided result is replaced by a full search.
  if (!prior_candidates.empty() && !priors_covered(views, prior_candidates, accepted)) {
    return fall_back(input, output, *stats, views, labels, own_seeds.flatten(), last, executor);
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
  // The loops of a search follow one another with short serial stretches between them: the
  // workers stay awake for the whole call.
  const Executor::Session session(executor);
  const std::optional<std::vector<GeometricSeed>> rerun = search(input, output, executor, guidance, stats, seeds);
  // The rerun has no guidance, so it has no prior candidates and cannot fall back again. It keeps
  // the statistics, adds its stage times to the same slots and uses the same pool, whose loops of
  // the first pass have all returned.
  if (rerun) search(input, output, executor, nullptr, stats, &*rerun);
}

}  // namespace kavor
