#pragma once

// Epipolar pair seeds: candidate 3-D points proposed from pairs of detections of two views.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "geometry/camera.h"
#include "geometry/cpu.h"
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

// The seeds of a pass in visiting order, held as the lists of consecutive view pairs: the search
// reads them seed by seed where they were made, without one list of them all.
class SeedLists {
 public:
  SeedLists() = default;
  // One list.
  explicit SeedLists(std::vector<GeometricSeed> seeds);
  SeedLists(std::vector<std::vector<GeometricSeed>> lists, std::vector<std::size_t> offsets);

  std::size_t size() const { return offsets_.back(); }
  // Seed k of the pass.
  const GeometricSeed& operator[](std::size_t k) const;
  // Calls f(k, seed) for the seeds begin <= k < end, in order.
  template <class F>
  void visit(std::size_t begin, std::size_t end, F&& f) const {
    std::size_t list = list_of(begin);
    for (std::size_t k = begin; k < end; ++k) {
      while (k == offsets_[list + 1]) ++list;
      f(k, lists_[list][k - offsets_[list]]);
    }
  }
  std::vector<GeometricSeed> flatten() const;

 private:
  std::size_t list_of(std::size_t k) const;

  std::vector<std::vector<GeometricSeed>> lists_;
  std::vector<std::size_t> offsets_{0};  // list i holds seeds offsets_[i] .. offsets_[i + 1] - 1
};

// Visits every detection pair of every view pair (i < j, detections in order) and keeps those that
// pass the angle, epipolar and in-front tests, as the midpoint of the rays' closest points, in
// ascending pair_index. With labels, `same` true keeps only pairs carrying one prior label and
// false only the others. Adds the pairs that reach the geometric tests to stats->pair_tests when
// stats is given. Throws Limit when more than input.max_seeds seeds pass, with the pairs up to and
// including the one of the first seed too many counted in pair_tests and no seed returned.
//
// The view pairs are seeded on the pool, one a task (a plain loop without one), and checked in
// visiting order on the calling thread, so the seeds, the failure and pair_tests are those of one
// pass in visiting order whatever the pool.
SeedLists seed_lists(std::span<const View> views, const KavorInput& input, KavorSearchStats* stats,
                     const Labels* labels, bool same, Executor* executor = nullptr,
                     VectorWidth width = VectorWidth::four);

// The same as one list.
std::vector<GeometricSeed> seed_points(std::span<const View> views, const KavorInput& input,
                                       KavorSearchStats* stats, const Labels* labels, bool same,
                                       Executor* executor = nullptr, VectorWidth width = VectorWidth::four);

// The rays of a view's detections and their bounds 2 tol g_i, padded with zeros to a multiple of
// four detections.
struct EpipolarRows {
  alignas(32) double x[KAVOR_MAX_CAMERA_DETECTIONS];
  alignas(32) double y[KAVOR_MAX_CAMERA_DETECTIONS];
  alignas(32) double z[KAVOR_MAX_CAMERA_DETECTIONS];
  alignas(32) double bound[KAVOR_MAX_CAMERA_DETECTIONS];
  std::size_t padded = 0;
};
static_assert(KAVOR_MAX_CAMERA_DETECTIONS <= 64 && KAVOR_MAX_CAMERA_DETECTIONS % 4 == 0,
              "one bit per detection of a view, four at a time");

// The epipolar test of one detection, with plane normal n = B x r_a, against every padded row: bit
// b set when e = |n . r_b| (summed x, y, z in that order) is neither above bound_a (2 tol g_j) nor
// above the row's bound. Written as "not above", so that it keeps exactly what the two rejections
// let through, NaN included. At most `width` rows per instruction (less where the processor lacks
// it); every width computes each e by the same operations in the same order.
std::uint64_t near_line_mask(VectorWidth width, const EpipolarRows& rows, const double (&n)[3], double bound_a);

}  // namespace kavor
