#include "geometry/search.h"

#include <stdexcept>

#include "geometry/camera.h"
#include "geometry/executor.h"
#include "geometry/timing.h"

namespace kavor {

void solve(const KavorInput& input, KavorOutput& output, Executor* executor,
           const KavorGuidance* guidance, KavorSearchStats* stats,
           const std::vector<GeometricSeed>* seeds) {
  (void)executor;
  (void)seeds;
  std::uint64_t last = trace_clock();
  const std::vector<View> views = prepare(input);
  mark(last, KAVOR_TIMING_PREPARE);
  if (guidance != nullptr && stats != nullptr) {
    stats->prior_count = guidance->prior_count;
    stats->mode = guidance->force_full == 1 ? KAVOR_SEARCH_FULL_PERIODIC
                  : guidance->prior_count == 0 ? KAVOR_SEARCH_FULL_COLD
                                               : KAVOR_SEARCH_FULL_NO_MATCH;
  }
  if (views.size() < input.min_views) return;
  (void)output;
  throw std::runtime_error("association search is not available in this build");
}

}  // namespace kavor
