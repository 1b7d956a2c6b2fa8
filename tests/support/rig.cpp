/*
 * Builds a synthetic multi-camera scene and scores a reconstruction of it against the known truth.
 * ring_rig places the cameras, project and in_image form the forward model, and random_markers and
 * separated_markers draw marker positions. observe turns markers into a KavorInput of per-camera
 * detections and records in truth which marker fills each slot; score later resolves the output's
 * camera and slot indices through that truth. calibration and guidance zero their structs before
 * filling them, so any field they do not set reads as zero. The same rig and markers must reach
 * both observe and score.
 */
#include "support/rig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace kavor_test {
namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A zero vector divides by zero and gives NaN components, so ring_rig needs each camera's forward
// direction to be neither zero nor parallel to world z.
Vec3 unit(const Vec3& a) {
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / n, a[1] / n, a[2] / n};
}

}  // namespace

// Camera i sits at angle 2πi/count, so count 4 gives 0, 90, 180 and 270 degrees. Heights cycle
// through height_m, +0.15 and +0.30 m. A count of zero or less returns an empty rig.
Rig ring_rig(int count, const Distortion& distortion, double radius_m, double height_m, Vec3 target) {
  Rig rig;
  const double pi = std::acos(-1.0);
  for (int i = 0; i < count; ++i) {
    const double a = 2.0 * pi * i / count;
    // Alternate the heights a little so that no two cameras share an epipolar geometry by symmetry.
    const Vec3 centre{radius_m * std::cos(a), radius_m * std::sin(a), height_m + 0.15 * (i % 3)};
    const Vec3 forward = unit(sub(target, centre));
    // With forward (1,0,0), right comes out as (0,-1,0) and down as (0,0,-1), so right × down =
    // forward and the frame is right-handed with y pointing down.
    const Vec3 right = unit(cross(forward, Vec3{0.0, 0.0, 1.0}));
    const Vec3 down = cross(forward, right);
    RigCamera cam;
    // Rows of R are the camera axes x (right), y (down), z (forward) in world coordinates.
    const Vec3 rows[3] = {right, down, forward};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) cam.rotation[3 * r + c] = rows[r][c];
      // t = -R·centre, so R·centre + t = 0 and the camera centre maps to the camera origin.
      cam.translation[r] = -(rows[r][0] * centre[0] + rows[r][1] * centre[1] + rows[r][2] * centre[2]);
    }
    cam.distortion = distortion;
    rig.cameras.push_back(cam);
  }
  return rig;
}

// Applies Brown–Conrady distortion: the radial factor is evaluated in Horner form from k1, k2 and
// k3, and the tangential terms come from p1 and p2. A point on the optical axis gives x = y = 0
// and lands on (cx, cy), which is (719.5, 539.5) with the default intrinsics.
bool project(const RigCamera& cam, const Vec3& X, double uv[2]) {
  double xc[3];
  for (int r = 0; r < 3; ++r) {
    xc[r] = cam.rotation[3 * r] * X[0] + cam.rotation[3 * r + 1] * X[1] + cam.rotation[3 * r + 2] * X[2] +
            cam.translation[r];
  }
  // Points behind the camera or less than 1 mm in front of it are rejected before the division by
  // depth.
  if (xc[2] <= 1e-3) return false;
  const double x = xc[0] / xc[2];
  const double y = xc[1] / xc[2];
  const Distortion& d = cam.distortion;
  const double r2 = x * x + y * y;
  const double radial = 1.0 + r2 * (d.k1 + r2 * (d.k2 + r2 * d.k3));
  const double xd = x * radial + 2.0 * d.p1 * x * y + d.p2 * (r2 + 2.0 * x * x);
  const double yd = y * radial + d.p1 * (r2 + 2.0 * y * y) + 2.0 * d.p2 * x * y;
  uv[0] = cam.fx * xd + cam.cx;
  uv[1] = cam.fy * yd + cam.cy;
  return true;
}

// The bounds are inclusive: with width 1440 and margin 0, u may run from 0 to 1439.
bool in_image(const Rig& rig, const double uv[2], double margin_px) {
  return uv[0] >= margin_px && uv[1] >= margin_px && uv[0] <= rig.width - 1 - margin_px &&
         uv[1] <= rig.height - 1 - margin_px;
}

// Draws x, y and z in that order for each marker, so the same rng state reproduces the same
// markers.
std::vector<Vec3> random_markers(int count, std::mt19937_64& rng, Vec3 center, Vec3 half) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Vec3> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({center[0] + half[0] * u(rng), center[1] + half[1] * u(rng), center[2] + half[2] * u(rng)});
  }
  return out;
}

// Uses rejection sampling. The separation is checked only in cameras that see the candidate, and
// only against markers already seen by that camera. A count of zero or less returns an empty
// vector.
std::vector<Vec3> separated_markers(const Rig& rig, int count, std::mt19937_64& rng, double min_separation_px,
                                    Vec3 center, Vec3 half) {
  std::vector<Vec3> out;
  // pixels[c][k]: projection of marker k in camera c, or NaN when it is not seen there.
  std::vector<std::vector<std::array<double, 2>>> pixels(rig.cameras.size());
  const double nan = std::nan("");
  int failed = 0;  // draws in a row that found no place
  while (static_cast<int>(out.size()) < count) {
    if (failed == kMaxPlacementDraws) {
      char message[200];
      std::snprintf(message, sizeof message,
                    "cannot place marker %zu of %d at least %g px from the others in every camera: %d draws in a "
                    "row found no place",
                    out.size() + 1, count, min_separation_px, kMaxPlacementDraws);
      throw std::runtime_error(message);
    }
    const Vec3 m = random_markers(1, rng, center, half)[0];
    std::vector<std::array<double, 2>> uvs(rig.cameras.size());
    bool clear = true;
    // The scan stops at the first clash. The uvs entries it never fills are not read, because the
    // candidate is then rejected.
    for (std::size_t c = 0; c < rig.cameras.size() && clear; ++c) {
      double uv[2];
      uvs[c] = {nan, nan};
      if (!project(rig.cameras[c], m, uv) || !in_image(rig, uv)) continue;
      uvs[c] = {uv[0], uv[1]};
      for (const auto& other : pixels[c]) {
        if (std::hypot(other[0] - uv[0], other[1] - uv[1]) < min_separation_px) clear = false;
      }
    }
    if (!clear) {
      ++failed;
      continue;
    }
    // The candidate's pixels are recorded only after every camera has passed, so a rejected draw
    // leaves pixels unchanged.
    for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
      if (!std::isnan(uvs[c][0])) pixels[c].push_back(uvs[c]);
    }
    out.push_back(m);
    // Each successful placement resets the run, so the limit applies to consecutive failures, not
    // to the total.
    failed = 0;
  }
  return out;
}

std::unique_ptr<KavorInput> calibration(const Rig& rig) {
  auto in = std::make_unique<KavorInput>();
  std::memset(in.get(), 0, sizeof(KavorInput));
  in->abi_version = 1;
  in->calibrated_camera_count = static_cast<uint32_t>(rig.cameras.size());
  in->min_views = 2;
  in->max_seeds = 16384;
  in->max_hypotheses = 1024;
  in->max_reprojection_px = 2.0;
  in->min_ray_angle_deg = 2.0;
  for (std::size_t i = 0; i < rig.cameras.size(); ++i) {
    const RigCamera& rc = rig.cameras[i];
    KavorCamera& c = in->cameras[i];
    std::memcpy(c.rotation, rc.rotation, sizeof(c.rotation));
    std::memcpy(c.translation, rc.translation, sizeof(c.translation));
    c.fx = rc.fx;
    c.fy = rc.fy;
    c.cx = rc.cx;
    c.cy = rc.cy;
    c.k1 = rc.distortion.k1;
    c.k2 = rc.distortion.k2;
    c.p1 = rc.distortion.p1;
    c.p2 = rc.distortion.p2;
    c.k3 = rc.distortion.k3;
  }
  return in;
}

Exposure observe(const Rig& rig, const std::vector<Vec3>& markers, const ObserveOptions& options) {
  // One rng drives dropout, noise, clutter and shuffling in a fixed order, so equal options yield
  // an identical exposure.
  std::mt19937_64 rng(options.seed);
  // The sigma falls back to 1 only to keep the distribution valid; it is never sampled when
  // noise_px is 0.
  std::normal_distribution<double> noise(0.0, options.noise_px > 0 ? options.noise_px : 1.0);
  std::uniform_real_distribution<double> unit01(0.0, 1.0);
  Exposure e;
  e.input = calibration(rig);
  e.truth.resize(rig.cameras.size());
  for (std::size_t c = 0; c < rig.cameras.size(); ++c) {
    struct Item {
      double x, y;
      int marker;
    };
    std::vector<Item> items;
    for (std::size_t m = 0; m < markers.size(); ++m) {
      double uv[2];
      if (!project(rig.cameras[c], markers[m], uv) || !in_image(rig, uv)) continue;
      // rng is consumed here only when dropout is positive, so turning dropout on changes every
      // later draw.
      if (options.dropout > 0 && unit01(rng) < options.dropout) continue;
      if (options.noise_px > 0) {
        uv[0] += noise(rng);
        uv[1] += noise(rng);
      }
      items.push_back({uv[0], uv[1], static_cast<int>(m)});
    }
    // The clutter count is based on all markers, not only the visible ones: clutter 0.25 with 40
    // markers adds lround(10) = 10 points, spread uniformly over the image.
    const int clutter = static_cast<int>(std::lround(options.clutter * static_cast<double>(markers.size())));
    for (int k = 0; k < clutter; ++k) {
      items.push_back({unit01(rng) * (rig.width - 1), unit01(rng) * (rig.height - 1), -1});
    }
    // Shuffling comes before truncation. With shuffle on, an arbitrary subset is cut; with it off,
    // clutter is cut first because it was appended last.
    if (options.shuffle) std::shuffle(items.begin(), items.end(), rng);
    if (items.size() > KAVOR_MAX_CAMERA_DETECTIONS) items.resize(KAVOR_MAX_CAMERA_DETECTIONS);
    KavorCamera& cam = e.input->cameras[c];
    cam.complete = 1;
    cam.detection_count = static_cast<uint32_t>(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      cam.detections[k].x = items[k].x;
      cam.detections[k].y = items[k].y;
      // truth is built from the same truncated items, so slot k stays aligned with detection k.
      e.truth[c].push_back(items[k].marker);
    }
  }
  return e;
}

Score score(const Exposure& exposure, const std::vector<Vec3>& markers, const KavorOutput& output,
            std::uint32_t min_views) {
  Score result;
  // seen counts a marker's detections that survived dropout and truncation, so expected reflects
  // what the cameras actually reported.
  std::vector<int> seen(markers.size(), 0);
  for (const auto& slots : exposure.truth) {
    for (int m : slots) {
      if (m >= 0) ++seen[static_cast<std::size_t>(m)];
    }
  }
  for (int count : seen) result.expected += count >= static_cast<int>(min_views) ? 1 : 0;
  std::vector<bool> matched(markers.size(), false);
  for (std::uint32_t i = 0; i < output.point_count; ++i) {
    const KavorOutputPoint& p = output.points[i];
    const auto truth_of = [&](const KavorProvenance& o) { return exposure.truth[o.camera][o.point_index]; };
    // A point with no support gets m = -1. Then same is false, and the short-circuit on the next
    // test keeps matched from being indexed with -1.
    const int m = p.support_count > 0 ? truth_of(p.observations[0]) : -1;
    bool same = m >= 0;
    for (std::uint32_t k = 0; k < p.support_count && k < KAVOR_MAX_POINT_OBSERVATIONS; ++k) {
      same = same && truth_of(p.observations[k]) == m;
    }
    if (!same || matched[static_cast<std::size_t>(m)]) {
      ++result.extra;
      continue;
    }
    const std::size_t mi = static_cast<std::size_t>(m);
    matched[mi] = true;
    // A marker seen by fewer than min_views cameras can still be matched; it then counts as
    // neither recovered nor extra.
    if (seen[mi] >= static_cast<int>(min_views)) ++result.recovered;
    // For example, a marker seen by 5 cameras but matched by a point with 3 observations counts
    // here.
    if (static_cast<int>(p.support_count) < seen[mi]) ++result.short_support;
    const Vec3& x = markers[mi];
    const double d = std::sqrt((p.xyz_m[0] - x[0]) * (p.xyz_m[0] - x[0]) + (p.xyz_m[1] - x[1]) * (p.xyz_m[1] - x[1]) +
                               (p.xyz_m[2] - x[2]) * (p.xyz_m[2] - x[2]));
    // Only matched points contribute, so the value stays 0 when nothing matches.
    result.max_error_m = std::max(result.max_error_m, d);
  }
  return result;
}

std::unique_ptr<KavorGuidance> guidance(const std::vector<Vec3>& priors, Vec3 offset) {
  auto g = std::make_unique<KavorGuidance>();
  std::memset(g.get(), 0, sizeof(KavorGuidance));
  g->abi_version = 1;
  g->prior_min_views = 4;
  g->prior_radius_px = 6.0;
  g->prior_rms_ratio = 0.5;
  // Priors beyond KAVOR_MAX_PRIORS are dropped, and each kept prior is shifted by offset, which
  // can be used to bias the guidance.
  g->prior_count = static_cast<std::uint32_t>(std::min<std::size_t>(priors.size(), KAVOR_MAX_PRIORS));
  for (std::uint32_t i = 0; i < g->prior_count; ++i) {
    for (int k = 0; k < 3; ++k) g->priors[i][k] = priors[i][k] + offset[k];
  }
  return g;
}

}  // namespace kavor_test
