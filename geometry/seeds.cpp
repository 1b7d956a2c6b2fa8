#include "geometry/seeds.h"

#include <cmath>
#include <numbers>
#include <string>

#include "geometry/errors.h"

namespace kavor {
namespace {

constexpr double kCoincidentCentresM = 1e-9;
// Below this the epipolar line has no usable direction in the other image.
constexpr double kMinEpipolarGradient = 1e-12;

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
// per view pair; the epipolar pre-pass reads the rays as separate arrays.
struct SecondView {
  double ray_x[KAVOR_MAX_CAMERA_DETECTIONS];
  double ray_y[KAVOR_MAX_CAMERA_DETECTIONS];
  double ray_z[KAVOR_MAX_CAMERA_DETECTIONS];
  double bound[KAVOR_MAX_CAMERA_DETECTIONS];   // 2 tol g_i
  Vec bearing[KAVOR_MAX_CAMERA_DETECTIONS];
  bool flat[KAVOR_MAX_CAMERA_DETECTIONS];      // g_i <= 1e-12
  double along[KAVOR_MAX_CAMERA_DETECTIONS];   // e2 = u_b . w
};

[[noreturn]] void seed_limit(std::uint32_t max_seeds) {
  throw Limit("association seed limit exceeded (" + std::to_string(max_seeds) + ")");
}

}  // namespace

std::vector<GeometricSeed> seed_points(std::span<const View> views, const KavorInput& input,
                                       KavorSearchStats* stats, const Labels* labels, bool same) {
  const double theta = (std::numbers::pi * input.min_ray_angle_deg) / 180.0;
  const double sigma = std::sin(theta);
  const double sigma2 = sigma * sigma;
  const double tol = input.max_reprojection_px;
  const std::size_t max_seeds = input.max_seeds;

  std::vector<GeometricSeed> seeds;
  std::uint64_t counter = 0;
  std::uint64_t tested = 0;
  SecondView second;
  const std::size_t n = views.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const View& vi = views[i];
    const Vec ci = load(vi.center);
    for (std::size_t j = i + 1; j < n; ++j) {
      const View& vj = views[j];
      const Vec cj = load(vj.center);
      const Vec B{cj.x - ci.x, cj.y - ci.y, cj.z - ci.z};
      if (std::sqrt(dot(B, B)) < kCoincidentCentresM) continue;
      const Vec w{ci.x - cj.x, ci.y - cj.y, ci.z - cj.z};
      const std::size_t nb = vj.detections.size();
      for (std::size_t b = 0; b < nb; ++b) {
        const ViewDetection& db = vj.detections[b];
        const Vec rb = load(db.ray);
        second.ray_x[b] = rb.x;
        second.ray_y[b] = rb.y;
        second.ray_z[b] = rb.z;
        second.bearing[b] = load(db.bearing);
        const double g_i = epipolar_gradient(vi, cross(B, rb));
        second.flat[b] = g_i <= kMinEpipolarGradient;
        second.bound[b] = 2.0 * tol * g_i;
        second.along[b] = dot(second.bearing[b], w);
      }
      for (std::size_t a = 0; a < vi.detections.size(); ++a) {
        const std::uint64_t first_index = counter;
        counter += nb;
        const std::int32_t label_a = labels != nullptr ? (*labels)[i][a] : -1;
        auto filtered = [&](std::size_t b) {
          const bool same_label = label_a >= 0 && label_a == (*labels)[j][b];
          return same_label != same;
        };
        if (labels == nullptr) {
          tested += nb;
        } else {
          for (std::size_t b = 0; b < nb; ++b) tested += filtered(b) ? 0 : 1;
        }
        const ViewDetection& da = vi.detections[a];
        const Vec ra = load(da.ray);
        const Vec ua = load(da.bearing);
        const Vec nrm = cross(B, ra);
        const double g_j = epipolar_gradient(vj, nrm);
        if (g_j <= kMinEpipolarGradient) continue;
        const double bound_a = 2.0 * tol * g_j;
        const double d = dot(ua, w);
        // Every test below is a pure predicate, so they run most selective first: the epipolar
        // distances of all b in one pass, then label, flatness, angle and in front for the few left.
        // e / g_j is the distance of b from the epipolar line of a in view j; e / g_i (equal to
        // |m . r_a| / g_i) that of a from the line of b in view i; both at most 2 tol.
        double off_line[KAVOR_MAX_CAMERA_DETECTIONS];
        for (std::size_t b = 0; b < nb; ++b) {
          off_line[b] = std::fabs(nrm.x * second.ray_x[b] + nrm.y * second.ray_y[b] + nrm.z * second.ray_z[b]);
        }
        for (std::size_t b = 0; b < nb; ++b) {
          const double e = off_line[b];
          if (e > bound_a) continue;
          if (e > second.bound[b]) continue;
          if (labels != nullptr && filtered(b)) continue;
          if (second.flat[b]) continue;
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
          if (seeds.size() >= max_seeds) {
            // Pairs up to this one count as tested, none after it.
            if (stats != nullptr) {
              std::uint64_t after = 0;
              for (std::size_t k = b + 1; k < nb; ++k) after += labels != nullptr && filtered(k) ? 0 : 1;
              stats->pair_tests += tested - after;
            }
            seed_limit(input.max_seeds);
          }
          GeometricSeed seed;
          seed.point = Eigen::Vector3d(((ci.x + s * ua.x) + (cj.x + t * ub.x)) * 0.5,
                                       ((ci.y + s * ua.y) + (cj.y + t * ub.y)) * 0.5,
                                       ((ci.z + s * ua.z) + (cj.z + t * ub.z)) * 0.5);
          seed.pair_index = first_index + b;
          seeds.push_back(seed);
        }
      }
    }
  }
  if (stats != nullptr) stats->pair_tests += tested;
  return seeds;
}

}  // namespace kavor
