/*
 * Builds the synthetic take and scores it. The constructor draws marker rest positions, sway
 * phases and looks from one seeded generator, then bakes each camera's background: noise plus
 * distractor blobs kept outside the markers' projected box. markers_at moves the rest positions by
 * a common circle and bob plus each marker's sway. render copies a camera's background and draws
 * the markers on it. score matches reconstructed points to those true positions.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

namespace kavor_road {
namespace {

constexpr double kSeparationPx = 14.0;
constexpr Vec3 kCentre = {0.0, 0.0, 1.0};
constexpr Vec3 kHalfExtent = {0.5, 0.5, 0.5};
// The common motion: a circle of 15 cm at 0.4 Hz (about 0.4 m/s) with a bob of 5 cm, and each
// marker's own sway of 3 mm at 1.5 Hz.
constexpr double kCircleM = 0.15;
constexpr double kCircleHz = 0.4;
constexpr double kBobM = 0.05;
constexpr double kSwayM = 0.003;
constexpr double kSwayHz = 1.5;
// Distractors keep this far outside the box around every marker's projection at rest, which the
// motion moves by less than 60 px, and this far from one another, so that each is a blob.
constexpr double kDistractorClearancePx = 100.0;
constexpr double kDistractorSpacingPx = 16.0;
constexpr double kMatchRadiusM = 0.01;

double uniform(std::mt19937_64& rng, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(rng);
}

}  // namespace

Scene::Scene(int cameras, int markers, int distractors, int glare_camera, std::uint64_t seed)
    : rig_(kavor_test::ring_rig(cameras)) {
  // Every draw below comes from this one generator in a fixed order, so the scene depends on the
  // seed and on that order.
  std::mt19937_64 rng(seed);
  rest_ = kavor_test::separated_markers(rig_, markers, rng, kSeparationPx, kCentre, kHalfExtent);
  for (int m = 0; m < markers; ++m) {
    phases_.push_back(uniform(rng, 0.0, 2.0 * std::numbers::pi));
    // About a fifth overdriven, so that their cores saturate, as the detector's own frames have it.
    const int level = rng() % 5 == 0 ? 320 : static_cast<int>(uniform(rng, 190.0, 254.0));
    looks_.push_back({0.0, 0.0, uniform(rng, 2.6, 3.4), level, 0});
  }
  for (int c = 0; c < cameras; ++c) {
    // Each camera's noise has its own seed, derived from the take's seed and the camera index,
    // independent of rng.
    Frame background = kavor_test::dark_frame(seed * 1000 + static_cast<std::uint64_t>(c));
    // The box starts inverted; if no marker projects into this camera, it stays empty and the test
    // below rejects no distractor.
    double low[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    double high[2] = {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
    for (const Vec3& m : rest_) {
      double uv[2];
      if (!kavor_test::project(rig_.cameras[c], m, uv)) continue;
      for (int k = 0; k < 2; ++k) {
        low[k] = std::min(low[k], uv[k] - kDistractorClearancePx);
        high[k] = std::max(high[k], uv[k] + kDistractorClearancePx);
      }
    }
    const int count = distractors + (c == glare_camera ? kGlareBlobs : 0);
    std::vector<kavor_test::Marker> placed;
    // Candidates are drawn until `count` fit; a crowded box or a large glare count can exhaust the
    // 100000 attempts and throws.
    for (int attempts = 0; static_cast<int>(placed.size()) < count; ++attempts) {
      if (attempts > 100000) throw std::runtime_error("no room for the distractors outside the markers");
      const kavor_test::Marker d{uniform(rng, 10.0, kavor_test::kFrameWidth - 11.0),
                                 uniform(rng, 10.0, kavor_test::kFrameHeight - 11.0), uniform(rng, 3.5, 5.0),
                                 300, 0};
      // With markers projecting between x 600 and 800 (and likewise in y), candidates with x
      // strictly inside 500 to 900 are refused.
      if (d.x > low[0] && d.x < high[0] && d.y > low[1] && d.y < high[1]) continue;
      const bool apart = std::none_of(placed.begin(), placed.end(), [&](const kavor_test::Marker& other) {
        return std::hypot(other.x - d.x, other.y - d.y) < kDistractorSpacingPx;
      });
      if (!apart) continue;
      kavor_test::draw_marker(background, d);
      placed.push_back(d);
    }
    backgrounds_.push_back(std::move(background));
  }
}

std::unique_ptr<KavorInput> Scene::calibration() const {
  std::unique_ptr<KavorInput> input = kavor_test::calibration(rig_);
  input->min_views = cameras() >= 8 ? 3 : 2;
  return input;
}

std::vector<Vec3> Scene::markers_at(double time_s) const {
  // At 0.625 s, a is pi/2: the shift is (0, 0.15, 0), and the bob, at twice the circle's rate, is
  // sin(pi) = 0.
  const double a = 2.0 * std::numbers::pi * kCircleHz * time_s;
  const Vec3 shift = {kCircleM * std::cos(a), kCircleM * std::sin(a), kBobM * std::sin(2.0 * a)};
  std::vector<Vec3> out;
  out.reserve(rest_.size());
  for (std::size_t m = 0; m < rest_.size(); ++m) {
    // The same sway is added to x and z and subtracted from y.
    const double sway = kSwayM * std::sin(2.0 * std::numbers::pi * kSwayHz * time_s + phases_[m]);
    out.push_back({rest_[m][0] + shift[0] + sway, rest_[m][1] + shift[1] - sway, rest_[m][2] + shift[2] + sway});
  }
  return out;
}

void Scene::render(int camera, const std::vector<Vec3>& markers, Frame& frame) const {
  // markers is indexed like looks_, so it must hold no more entries than the scene has markers.
  frame = backgrounds_[static_cast<std::size_t>(camera)];
  for (std::size_t m = 0; m < markers.size(); ++m) {
    kavor_test::Marker look = looks_[m];
    double uv[2];
    if (!kavor_test::project(rig_.cameras[camera], markers[m], uv) || !kavor_test::in_image(rig_, uv)) continue;
    look.x = uv[0];
    look.y = uv[1];
    kavor_test::draw_marker(frame, look);
  }
}

// Greedy in point order: each point takes its nearest marker within 1 cm (on a tie, the later
// marker).
Score score(const std::vector<Vec3>& points, const std::vector<Vec3>& markers) {
  Score out;
  std::vector<bool> taken(markers.size(), false);
  for (const Vec3& p : points) {
    std::size_t nearest = markers.size();
    double best = kMatchRadiusM;
    for (std::size_t m = 0; m < markers.size(); ++m) {
      const double d = std::hypot(p[0] - markers[m][0], p[1] - markers[m][1], p[2] - markers[m][2]);
      if (d <= best) {
        best = d;
        nearest = m;
      }
    }
    // If that marker is already taken, the point counts as extra, even when another free marker
    // lies within the radius.
    if (nearest == markers.size() || taken[nearest]) {
      ++out.extra;
      continue;
    }
    taken[nearest] = true;
    ++out.matched;
    out.errors_m.push_back(best);
  }
  return out;
}

}  // namespace kavor_road
