#pragma once

// The last steps of a search: choose the candidates that give every detection to at most one
// point, then write them out.

#include <map>
#include <span>
#include <vector>

#include "geometry/camera.h"
#include "geometry/fit.h"
#include "kavor_geometry.h"

namespace kavor {

// One candidate per observation set, in the order rounds examine them.
using CandidateMap = std::map<std::vector<Observation>, Candidate, ObservationsLess>;

// Rounds from view_count observations down to min_views: in each round a candidate that touches a
// detection already used or made ambiguous is dropped, and candidates of the round that share a
// detection drop one another. Adds every dropped candidate to output.ambiguous_candidates; writes
// nothing else. Returns copies of the accepted candidates in order of acceptance.
std::vector<Candidate> select_candidates(const CandidateMap& candidates, std::size_t view_count,
                                         std::size_t min_views, KavorOutput& output);

// The same over the map's candidates given in its key order.
std::vector<Candidate> select_candidates(std::span<const Candidate* const> ordered, std::size_t view_count,
                                         std::size_t min_views, KavorOutput& output);

// Sorts the accepted candidates by x, then y, then z and writes them with their provenance in the
// numbering of KavorInput, then point_count. Throws Limit before writing anything when there are
// more than KAVOR_MAX_OUTPUT_POINTS.
void write_points(std::vector<Candidate>& accepted, std::span<const View> views, KavorOutput& output);

}  // namespace kavor
