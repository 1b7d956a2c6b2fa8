#include "geometry/seeds.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>

#include "geometry/cpu.h"
#include "geometry/errors.h"
#include "geometry/executor.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavor {
namespace {

constexpr double kCoincidentCentresM = 1e-9;
// Below this the epipolar line has no usable direction in the other image.
constexpr double kMinEpipolarGradient = 1e-12;
// A view pair is a few thousand detection pairs: one a chunk spreads them evenly over the pool.
constexpr std::uint64_t kViewPairGrain = 1;

struct Vec {
  double x, y, z;
};

Vec load(const Eigen::Vector3d& v) { return {v(0), v(1), v(2)}; }
double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(const Vec& a, const Vec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// |((R n)_x / fx, (R n)_y / fy)|: how fast the distance from an epipolar line grows in the
// undistorted image of `view`, per unit of n . ray.
double epipolar_gradient(const View& view, const Vec& n) {
  const Eigen::Matrix3d& R = view.rotation;
  const double gx = (R(0, 0) * n.x + R(0, 1) * n.y + R(0, 2) * n.z) / view.focal(0);
  const double gy = (R(1, 0) * n.x + R(1, 1) * n.y + R(1, 2) * n.z) / view.focal(1);
  return std::sqrt(gx * gx + gy * gy);
}

// What the inner loop needs of every detection b of the second view of a view pair, computed once
// per view pair.
struct SecondView {
  EpipolarRows rows;
  Vec bearing[KAVOR_MAX_CAMERA_DETECTIONS];
  double along[KAVOR_MAX_CAMERA_DETECTIONS];  // e2 = u_b . w
  std::uint64_t steep = 0;                    // bit b: not g_i <= 1e-12
};

#if defined(__x86_64__)
std::uint64_t near_line_sse2(const EpipolarRows& rows, const double (&n)[3], double bound_a) {
  const __m128d nx = _mm_set1_pd(n[0]);
  const __m128d ny = _mm_set1_pd(n[1]);
  const __m128d nz = _mm_set1_pd(n[2]);
  const __m128d limit = _mm_set1_pd(bound_a);
  const __m128d sign = _mm_set1_pd(-0.0);
  std::uint64_t mask = 0;
  for (std::size_t b = 0; b < rows.padded; b += 2) {
    const __m128d dot =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(nx, _mm_load_pd(rows.x + b)), _mm_mul_pd(ny, _mm_load_pd(rows.y + b))),
                   _mm_mul_pd(nz, _mm_load_pd(rows.z + b)));
    const __m128d e = _mm_andnot_pd(sign, dot);
    const __m128d within = _mm_and_pd(_mm_cmpngt_pd(e, limit), _mm_cmpngt_pd(e, _mm_load_pd(rows.bound + b)));
    mask |= static_cast<std::uint64_t>(_mm_movemask_pd(within)) << b;
  }
  return mask;
}

#if KAVOR_AVX2_DISPATCH
[[gnu::target("avx2")]] std::uint64_t near_line_avx2(const EpipolarRows& rows, const double (&n)[3], double bound_a) {
  const __m256d nx = _mm256_set1_pd(n[0]);
  const __m256d ny = _mm256_set1_pd(n[1]);
  const __m256d nz = _mm256_set1_pd(n[2]);
  const __m256d limit = _mm256_set1_pd(bound_a);
  const __m256d sign = _mm256_set1_pd(-0.0);
  std::uint64_t mask = 0;
  for (std::size_t b = 0; b < rows.padded; b += 4) {
    const __m256d dot = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(nx, _mm256_load_pd(rows.x + b)), _mm256_mul_pd(ny, _mm256_load_pd(rows.y + b))),
        _mm256_mul_pd(nz, _mm256_load_pd(rows.z + b)));
    const __m256d e = _mm256_andnot_pd(sign, dot);
    const __m256d within = _mm256_and_pd(_mm256_cmp_pd(e, limit, _CMP_NGT_UQ),
                                         _mm256_cmp_pd(e, _mm256_load_pd(rows.bound + b), _CMP_NGT_UQ));
    mask |= static_cast<std::uint64_t>(_mm256_movemask_pd(within)) << b;
  }
  return mask;
}
#endif
#endif

}  // namespace

std::uint64_t near_line_mask(VectorWidth width, const EpipolarRows& rows, const double (&n)[3], double bound_a) {
  std::uint64_t mask = 0;
#if defined(__x86_64__)
#if KAVOR_AVX2_DISPATCH
  if (width == VectorWidth::four && has_avx2()) return near_line_avx2(rows, n, bound_a);
#endif
  if (width != VectorWidth::one) return near_line_sse2(rows, n, bound_a);
#endif
  for (std::size_t b = 0; b < rows.padded; ++b) {
    const double e = std::fabs(n[0] * rows.x[b] + n[1] * rows.y[b] + n[2] * rows.z[b]);
    mask |= static_cast<std::uint64_t>(!(e > bound_a) & !(e > rows.bound[b])) << b;
  }
  return mask;
}

namespace {

[[noreturn]] void seed_limit(std::uint32_t max_seeds) {
  throw Limit("association seed limit exceeded (" + std::to_string(max_seeds) + ")");
}

// A view pair (i, j) with distinct centres and the pair index of its first detection pair.
struct ViewPair {
  std::uint32_t i = 0;
  std::uint32_t j = 0;
  std::uint64_t first_index = 0;
};

// The label filter of one pass over view pair (i, j): for detection a of view i, the detections b
// of view j whose pair with a is kept, as a bit mask. Labels are prior candidate numbers, below
// KAVOR_MAX_PRIORS, or -1.
class PairFilter {
 public:
  PairFilter(const Labels* labels, bool same, const ViewPair& p, std::size_t nb)
      : all_(nb == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << nb) - 1), same_(same) {
    if (labels == nullptr) return;
    labels_i_ = &(*labels)[p.i];
    by_label_.fill(0);
    const std::vector<std::int32_t>& labels_j = (*labels)[p.j];
    for (std::size_t b = 0; b < nb; ++b) {
      if (labels_j[b] >= 0) by_label_[static_cast<std::size_t>(labels_j[b])] |= std::uint64_t{1} << b;
    }
  }

  std::uint64_t kept(std::size_t a) const {
    if (labels_i_ == nullptr) return all_;
    // Two detections carry the same label when the first one's is 0 or more and equals the other's.
    const std::int32_t label_a = (*labels_i_)[a];
    const std::uint64_t same_label = label_a >= 0 ? by_label_[static_cast<std::size_t>(label_a)] : 0;
    return same_ ? same_label : all_ & ~same_label;
  }

 private:
  std::uint64_t all_;
  bool same_;
  const std::vector<std::int32_t>* labels_i_ = nullptr;  // none: every pair is kept
  std::array<std::uint64_t, KAVOR_MAX_PRIORS> by_label_;  // bit b: detection b of view j has the label
};

// The label filter of one pass.
struct Filter {
  const Labels* labels = nullptr;  // none: every pair is kept
  bool same = false;
};

// The seeds of one view pair in visiting order, and the detection pairs it tested. A pass holds
// one per view pair, each written by its own task.
struct PairSeeds {
  std::vector<GeometricSeed> seeds;
  std::uint64_t tested = 0;
};

// The pass over one view pair. Stops collecting once it holds more than max_seeds seeds: the pass
// then fails at one of them or earlier, and the merge needs nothing after that. Works on its own
// result and hands it over at the end: neighbouring slots share cache lines.
PairSeeds seed_view_pair(std::span<const View> views, const ViewPair& p, const Filter& filter, double sigma2,
                         double tol, std::size_t max_seeds, VectorWidth width) {
  PairSeeds out;
  const View& vi = views[p.i];
  const View& vj = views[p.j];
  const Vec ci = load(vi.center);
  const Vec cj = load(vj.center);
  const Vec B{cj.x - ci.x, cj.y - ci.y, cj.z - ci.z};
  const Vec w{ci.x - cj.x, ci.y - cj.y, ci.z - cj.z};
  const std::size_t nb = vj.detections.size();
  const PairFilter pair_filter(filter.labels, filter.same, p, nb);
  // About one seed per marker seen by both views, and some ghosts: rarely grown.
  out.seeds.reserve(2 * std::max(vi.detections.size(), nb));
  SecondView second;
  for (std::size_t b = 0; b < nb; ++b) {
    const ViewDetection& db = vj.detections[b];
    const Vec rb = load(db.ray);
    second.rows.x[b] = rb.x;
    second.rows.y[b] = rb.y;
    second.rows.z[b] = rb.z;
    second.bearing[b] = load(db.bearing);
    const double g_i = epipolar_gradient(vi, cross(B, rb));
    second.steep |= static_cast<std::uint64_t>(!(g_i <= kMinEpipolarGradient)) << b;
    second.rows.bound[b] = 2.0 * tol * g_i;
    second.along[b] = dot(second.bearing[b], w);
  }
  second.rows.padded = (nb + 3) / 4 * 4;
  for (std::size_t b = nb; b < second.rows.padded; ++b) {
    second.rows.x[b] = second.rows.y[b] = second.rows.z[b] = second.rows.bound[b] = 0.0;
  }
  for (std::size_t a = 0; a < vi.detections.size(); ++a) {
    const std::uint64_t first_index = p.first_index + a * nb;
    const std::uint64_t kept = pair_filter.kept(a);
    out.tested += static_cast<std::uint64_t>(std::popcount(kept));
    const ViewDetection& da = vi.detections[a];
    const Vec ra = load(da.ray);
    const Vec ua = load(da.bearing);
    const Vec nrm = cross(B, ra);
    const double g_j = epipolar_gradient(vj, nrm);
    if (g_j <= kMinEpipolarGradient) continue;
    const double bound_a = 2.0 * tol * g_j;
    const double d = dot(ua, w);
    // Every test below is a pure predicate, so they run most selective first: the epipolar
    // distances of all b in one pass into a bit mask with the label filter and the flatness of
    // g_i, then angle and in front for the few left. e / g_j is the distance of b from the
    // epipolar line of a in view j; e / g_i (equal to |m . r_a| / g_i) that of a from the line of
    // b in view i; both at most 2 tol.
    const double n[3] = {nrm.x, nrm.y, nrm.z};
    const std::uint64_t near_line = near_line_mask(width, second.rows, n, bound_a);
    for (std::uint64_t left = near_line & kept & second.steep; left != 0; left &= left - 1) {
      const auto b = static_cast<std::size_t>(std::countr_zero(left));
      const Vec& ub = second.bearing[b];
      const double c = dot(ua, ub);
      const double sine2 = 1.0 - c * c;
      // Bearings within the minimum angle of parallel (or of opposite) triangulate nothing.
      if (sigma2 > sine2) continue;
      // Positions along the two bearings of the rays' closest points; both must lie in front.
      const double e2 = second.along[b];
      const double s = (c * e2 - d) / sine2;
      const double t = (e2 - c * d) / sine2;
      if (s <= 0.0 || t <= 0.0) continue;
      GeometricSeed seed;
      seed.point = Eigen::Vector3d(((ci.x + s * ua.x) + (cj.x + t * ub.x)) * 0.5,
                                   ((ci.y + s * ua.y) + (cj.y + t * ub.y)) * 0.5,
                                   ((ci.z + s * ua.z) + (cj.z + t * ub.z)) * 0.5);
      seed.pair_index = first_index + b;
      out.seeds.push_back(seed);
      if (out.seeds.size() > max_seeds) return out;
    }
  }
  return out;
}

// Pairs of view pair p that pass the label filter, from its first pair through pair_index.
std::uint64_t tested_through(std::span<const View> views, const ViewPair& p, const Filter& filter,
                             std::uint64_t pair_index) {
  const std::size_t nb = views[p.j].detections.size();
  const PairFilter pair_filter(filter.labels, filter.same, p, nb);
  const std::uint64_t offset = pair_index - p.first_index;
  const std::size_t row = offset / nb;
  std::uint64_t tested = 0;
  for (std::size_t a = 0; a < row; ++a) tested += static_cast<std::uint64_t>(std::popcount(pair_filter.kept(a)));
  const std::size_t b = offset % nb;
  const std::uint64_t through_b = b == 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << b) - 1;
  return tested + static_cast<std::uint64_t>(std::popcount(pair_filter.kept(row) & through_b));
}

}  // namespace

SeedLists seed_lists(std::span<const View> views, const KavorInput& input, KavorSearchStats* stats,
                     const Labels* labels, bool same, Executor* executor, VectorWidth width) {
  const double theta = (std::numbers::pi * input.min_ray_angle_deg) / 180.0;
  const double sigma = std::sin(theta);
  const double sigma2 = sigma * sigma;
  const double tol = input.max_reprojection_px;
  const std::size_t max_seeds = input.max_seeds;
  const Filter filter{labels, same};

  // The visiting order fixes every pair index before any pair is tested.
  std::vector<ViewPair> pairs;
  std::uint64_t counter = 0;
  const std::size_t n = views.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const Vec ci = load(views[i].center);
      const Vec cj = load(views[j].center);
      const Vec B{cj.x - ci.x, cj.y - ci.y, cj.z - ci.z};
      if (std::sqrt(dot(B, B)) < kCoincidentCentresM) continue;
      pairs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), counter});
      counter += views[i].detections.size() * views[j].detections.size();
    }
  }
  std::vector<PairSeeds> found(pairs.size());
  for_each_index(executor, pairs.size(), kViewPairGrain, [&](std::uint64_t k) {
    found[k] = seed_view_pair(views, pairs[k], filter, sigma2, tol, max_seeds, width);
  });

  // In visiting order, on the calling thread: the first seed beyond max_seeds fails the pass whole,
  // with the pairs up to and including its own counted as tested.
  std::vector<std::size_t> offset(pairs.size() + 1, 0);
  std::uint64_t tested = 0;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const std::vector<GeometricSeed>& more = found[k].seeds;
    if (offset[k] + more.size() > max_seeds) {
      const GeometricSeed& over = more[max_seeds - offset[k]];
      if (stats != nullptr) stats->pair_tests += tested + tested_through(views, pairs[k], filter, over.pair_index);
      seed_limit(input.max_seeds);
    }
    offset[k + 1] = offset[k] + more.size();
    tested += found[k].tested;
  }
  std::vector<std::vector<GeometricSeed>> lists;
  lists.reserve(found.size());
  for (PairSeeds& f : found) lists.push_back(std::move(f.seeds));
  if (stats != nullptr) stats->pair_tests += tested;
  return SeedLists(std::move(lists), std::move(offset));
}

std::vector<GeometricSeed> seed_points(std::span<const View> views, const KavorInput& input,
                                       KavorSearchStats* stats, const Labels* labels, bool same,
                                       Executor* executor, VectorWidth width) {
  return seed_lists(views, input, stats, labels, same, executor, width).flatten();
}

SeedLists::SeedLists(std::vector<GeometricSeed> seeds) {
  offsets_.push_back(seeds.size());
  lists_.push_back(std::move(seeds));
}

SeedLists::SeedLists(std::vector<std::vector<GeometricSeed>> lists, std::vector<std::size_t> offsets)
    : lists_(std::move(lists)), offsets_(std::move(offsets)) {}

std::size_t SeedLists::list_of(std::size_t k) const {
  // The last list that starts at or before k (empty lists share their start with the next).
  return static_cast<std::size_t>(std::upper_bound(offsets_.begin(), offsets_.end() - 1, k) - offsets_.begin()) - 1;
}

const GeometricSeed& SeedLists::operator[](std::size_t k) const {
  const std::size_t list = list_of(k);
  return lists_[list][k - offsets_[list]];
}

std::vector<GeometricSeed> SeedLists::flatten() const {
  std::vector<GeometricSeed> all;
  all.reserve(size());
  for (const std::vector<GeometricSeed>& list : lists_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

}  // namespace kavor
