#pragma once

// Synthetic capture rig for tests, benchmarks and the example host: cameras on a ring looking
// inwards at the origin, markers, and an independent forward model (written here, not taken from
// the library) that projects them into detections with optional noise, dropouts, clutter and
// shuffling. The permutation is kept so assertions can compare against the known truth.

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "kavor_geometry.h"

namespace kavor_test {

using Vec3 = std::array<double, 3>;

struct Distortion {
  double k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = 0;
};

inline constexpr Distortion kNoDistortion{};
inline constexpr Distortion kMildDistortion{-0.08, 0.02, 0.0005, -0.0003, -0.002};
inline constexpr Distortion kStrongDistortion{-0.28, 0.09, 0.0015, -0.001, -0.012};

struct RigCamera {
  double rotation[9];  // world to camera, row-major
  double translation[3];
  double fx = 1100, fy = 1100, cx = 719.5, cy = 539.5;
  Distortion distortion;
};

struct Rig {
  std::vector<RigCamera> cameras;
  int width = 1440;
  int height = 1080;
};

// count cameras evenly on a ring of radius_m at height_m, each looking at `target`.
Rig ring_rig(int count, const Distortion& distortion = kMildDistortion, double radius_m = 4.0,
             double height_m = 2.0, Vec3 target = {0.0, 0.0, 1.0});

// Independent forward model: pixel of X in camera c; false behind the camera.
bool project(const RigCamera& camera, const Vec3& X, double uv[2]);

bool in_image(const Rig& rig, const double uv[2], double margin_px = 0.0);

// Markers spread uniformly in a box centred on `center` with half extents `half`.
std::vector<Vec3> random_markers(int count, std::mt19937_64& rng, Vec3 center = {0.0, 0.0, 1.0},
                                 Vec3 half = {1.2, 1.2, 0.8});

// Draws in a row that may fail to place the next marker before separated_markers gives up. A
// crowded scene meets long runs before it is full (61 markers 14 px apart in the example host's 16
// cameras took at most 2159 in a row, over ten seeds); once no place is left, every draw fails and
// only this bound ends the search.
inline constexpr int kMaxPlacementDraws = 20000;

// Like random_markers, but every two markers seen by one camera project at least min_separation_px
// apart in it, so that no gate around one marker can catch another. Throws std::runtime_error when
// kMaxPlacementDraws draws in a row find no place for the next marker.
std::vector<Vec3> separated_markers(const Rig& rig, int count, std::mt19937_64& rng, double min_separation_px,
                                    Vec3 center = {0.0, 0.0, 1.0}, Vec3 half = {1.2, 1.2, 0.8});

struct ObserveOptions {
  double noise_px = 0.0;        // Gaussian sigma per coordinate
  double dropout = 0.0;         // probability that a camera misses a visible marker
  double clutter = 0.0;         // clutter detections per camera as a fraction of the markers
  bool shuffle = true;          // shuffle each camera's detections
  std::uint64_t seed = 1;
};

// A reconstruction input for one exposure with the truth of every detection slot.
struct Exposure {
  std::unique_ptr<KavorInput> input;
  // truth[c][k]: marker index of detection slot k of camera c, or -1 for clutter.
  std::vector<std::vector<int>> truth;
};

// Default settings: min_views 2, max_seeds 16384, max_hypotheses 1024, 2 px, 2 degrees.
std::unique_ptr<KavorInput> calibration(const Rig& rig);

// Projects the markers into every camera (at most 64 detections a camera; markers that do not
// fit are left out), marks every camera complete.
Exposure observe(const Rig& rig, const std::vector<Vec3>& markers, const ObserveOptions& options);

// A reconstruction compared with the truth of its exposure. A point matches a marker when every
// one of its observations is a detection of that marker (and no earlier point matched it).
struct Score {
  int expected = 0;       // markers detected by at least min_views cameras
  int recovered = 0;      // of those, matched by a point
  int extra = 0;          // points that match no marker
  int short_support = 0;  // matched points with fewer observations than cameras seeing the marker
  double max_error_m = 0.0;  // largest distance of a matched point from its marker
};

Score score(const Exposure& exposure, const std::vector<Vec3>& markers, const KavorOutput& output,
            std::uint32_t min_views);

// Guidance with the settings a capture host would use (prior_min_views 4, prior_radius_px 6,
// prior_rms_ratio 0.5) and one prior per entry of `priors` (at most KAVOR_MAX_PRIORS), shifted by
// `offset`.
std::unique_ptr<KavorGuidance> guidance(const std::vector<Vec3>& priors, Vec3 offset = {0.0, 0.0, 0.0});

}  // namespace kavor_test
