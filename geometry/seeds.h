#pragma once

// Epipolar pair seeds: candidate 3-D points proposed from pairs of detections of two views.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "geometry/camera.h"
#include "kavor_geometry.h"

namespace kavor {

// A seed point and the ordinal of its detection pair in the fixed visiting order.
struct GeometricSeed {
  Eigen::Vector3d point;        // world coordinates, metres
  std::uint64_t pair_index = 0;  // counted over every visited pair, kept or not
};

// Per View, one label per detection: the number of the accepted prior candidate that uses it, or -1.
using Labels = std::vector<std::vector<std::int32_t>>;

class Executor;

// Visits every detection pair of every view pair (i < j, detections in order) and keeps those that
// pass the angle, epipolar and in-front tests, as the midpoint of the rays' closest points, in
// ascending pair_index. With labels, `same` true keeps only pairs carrying one prior label and
// false only the others. Adds the pairs that reach the geometric tests to stats->pair_tests when
// stats is given. Throws Limit when more than input.max_seeds seeds pass, with the pairs up to and
// including the one of the first seed too many counted in pair_tests and no seed returned.
//
// The view pairs are seeded on the pool, one a task (a plain loop without one), and merged in
// visiting order on the calling thread, so the seeds, the failure and pair_tests are those of one
// pass in visiting order whatever the pool.
std::vector<GeometricSeed> seed_points(std::span<const View> views, const KavorInput& input,
                                       KavorSearchStats* stats, const Labels* labels, bool same,
                                       Executor* executor = nullptr);

}  // namespace kavor
